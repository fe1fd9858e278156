#!/usr/bin/env bash
# Runs the normal build's test suite (ctest in build/, the QEMU guest's and the packaging's
# tests left out) several times over on a machine made busy: a CPU hog on every core and a few
# workers making pseudo-terminals (kept to a few at a time, so that the tests still get theirs),
# as a loaded CI machine is. By hand, not in CI: it takes several minutes a run.
#
#   scripts/stress.sh [RUNS]      (5 runs unless told)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/stress.sh [RUNS]" >&2; exit 2; }
scripts/setup.sh --test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAYSIM_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

# Bounded by its own time-out too, so that a killed script does not leave the load behind.
stress-ng --cpu "$(nproc)" --pty 4 --pty-max 16 --timeout 4h --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT

failed=0
for run in $(seq "$runs"); do
  echo "== run $run of $runs, under load"
  if ! ctest --test-dir build -j "$(nproc)" --output-on-failure -LE drivers \
    -E '^(drivers_guest|debian_package|install)$'; then
    failed=$((failed + 1))
  fi
done
echo "$((runs - failed)) passed, $failed failed"
[[ $failed -eq 0 ]]
