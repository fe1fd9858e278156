#!/usr/bin/env bash
# The checks to run before every commit, the quickest first: no program file over 300 lines;
# the C++ laid out as .clang-format says; shellcheck over the shell scripts; luacheck over the
# dissector; flake8 and mypy over the Python, and a docstring on every fixture; clang-tidy over
# the programs (.clang-tidy: the size and complexity of functions, and a few checks that find
# bugs); then the unit tests labelled `fast`. It stops at the first stage that fails and says
# which. Stages named on the command line run alone, in the order given:
#
#   scripts/check.sh [sizes | format | shell | lua | python | tidy | fast]...
#
# It configures and builds in build-check/ (its own compile_commands.json for clang-tidy), and
# builds only what the fast tests need. scripts/setup.sh --check installs the tools.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(sizes format shell lua python tidy fast)
stages=("$@")
[[ $# -gt 0 ]] || stages=("${all[@]}")
for stage in "${stages[@]}"; do
  [[ " ${all[*]} " == *" $stage "* ]] ||
    { echo "usage: scripts/check.sh [sizes | format | shell | lua | python | tidy | fast]..." >&2
      exit 2; }
done

jobs=$(nproc)
build="build-check"
programs=(serial protocol simulator trace plumbing tools)
python=/usr/bin/python3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The files of the clone that match the patterns given (git's pathspecs), new ones included and
# those git ignores left out.
files() {
  local file
  git ls-files --cached --others --exclude-standard -- "$@" | sort -u |
    while IFS= read -r file; do [[ -f $file ]] && printf '%s\n' "$file"; done
}

# Fails the stage when a tool is missing, with where it comes from.
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$tool not found: scripts/setup.sh --check installs it" >&2; return 1; }
  done
}

check_sizes() {
  local over
  over=$(files "${programs[@]/%//*.cpp}" "${programs[@]/%//*.h}" "${programs[@]/%//*.lua}" |
    xargs -r wc -l | awk '$2 != "total" && $1 > 300 {print $2 ": " $1 " lines"}')
  [[ -z $over ]] && return 0
  echo "over 300 lines:"
  echo "$over"
  return 1
}

check_format() {
  need clang-format || return 1
  local drift
  # One file at a time, so that only the names of those that drift are said.
  # shellcheck disable=SC2016  # expanded by the sh that xargs starts
  drift=$(files '*.cpp' '*.h' | xargs -P "$jobs" -I{} \
    sh -c 'clang-format --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' sh {} | sort)
  [[ -z $drift ]] && return 0
  echo "not laid out as .clang-format says (clang-format -i FILE lays one out):"
  echo "$drift"
  return 1
}

check_shell() {
  need shellcheck || return 1
  # Shell scripts by their name or, without one, by their first line.
  local scripts
  mapfile -t scripts < <({
    files '*.sh'
    files .ci scripts examples | xargs -r awk 'FNR == 1 && /^#!.*[\/ ](ba|da)?sh$/ {print FILENAME}
      {nextfile}'
  } | sort -u)
  shellcheck "${scripts[@]}"
}

check_lua() {
  need luacheck || return 1
  local scripts
  mapfile -t scripts < <(files '*.lua')
  luacheck --no-color -q "${scripts[@]}"
}

check_python() {
  need flake8 || return 1
  "$python" -c 'import mypy, pytest' 2>/dev/null ||
    { echo "mypy or pytest not found for $python: scripts/setup.sh --check installs them" >&2
      return 1; }
  local sources fixtures
  mapfile -t sources < <(files 'python/*.py' 'examples/*.py' 'tests/*.py' 'bench/*.py')
  flake8 "${sources[@]}" || return 1
  "$python" -m mypy --no-error-summary --cache-dir "$build/mypy-cache" "${sources[@]}" || return 1
  # What `pytest --fixtures` tells a host's developer: every fixture of ours says what it is.
  fixtures=$(PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -p no:cacheprovider --fixtures \
    python/tests examples 2>&1) || { echo "$fixtures"; return 1; }
  if grep -q "no docstring available" <<<"$fixtures"; then
    echo "fixtures without a docstring:"
    grep -B 1 "no docstring available" <<<"$fixtures" | grep -- ' -- '
    return 1
  fi
}

# Each time, so that the compile database holds a source just added to the build.
configure() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DGATEWAYSIM_WERROR=ON >"$scratch/configure.log" ||
    { cat "$scratch/configure.log"; return 1; }
}

check_tidy() {
  need clang-tidy || return 1
  configure || return 1
  local sources
  # The programs' sources this platform builds (the compile database has no Win32 backend).
  mapfile -t sources < <("$python" - "$build/compile_commands.json" "$PWD" "${programs[@]}" <<'EOF'
import json, os, sys
database, top, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
for entry in json.load(open(database)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), top)
    if path.split(os.sep)[0] in folders:
        print(path)
EOF
  )
  mkdir -p "$scratch/tidy"
  local status=0
  # shellcheck disable=SC2016  # expanded by the sh that xargs starts
  printf '%s\n' "${sources[@]}" | sort -u | xargs -P "$jobs" -I{} sh -c \
    'clang-tidy -p "$1" --quiet "$2" >"$3/$(echo "$2" | tr / _).out" 2>&1' \
    sh "$build" {} "$scratch/tidy" || status=1
  [[ $status -eq 0 ]] && return 0
  # Each finding once (a header's is found from every file that includes it), under the name of
  # its file in the clone rather than in the build's include roots.
  local findings
  findings=$(cat "$scratch"/tidy/*.out | grep -E '^[^ ].*: (warning|error): ' |
    sed -e "s|^$PWD/||" -e "s|^$build/include-roots/[^/]*/||" -e 's|,-warnings-as-errors\]$|]|' |
    sort -u)
  if [[ -z $findings ]]; then
    cat "$scratch"/tidy/*.out
    return 1
  fi
  echo "$findings"
  echo "$(wc -l <<<"$findings") findings (clang-tidy -p $build FILE shows each in full)"
  return 1
}

check_fast() {
  configure || return 1
  cmake --build "$build" -j "$jobs" --target fast_tests fast_run_tests >"$scratch/build.log" ||
    { cat "$scratch/build.log"; return 1; }
  ctest --test-dir "$build" -L fast -j "$jobs" --no-tests=error --output-on-failure \
    >"$scratch/fast.log" || { cat "$scratch/fast.log"; return 1; }
  grep 'tests passed' "$scratch/fast.log"
}

for stage in "${stages[@]}"; do
  start=$SECONDS
  echo "== $stage"
  if ! "check_$stage"; then
    echo "check.sh: the $stage stage failed" >&2
    exit 1
  fi
  echo "   $stage: passed in $((SECONDS - start)) s"
done
echo "check.sh: all passed (${stages[*]})"
