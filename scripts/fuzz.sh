#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for SECONDS (default 60),
# with JOBS workers each (default 1), starting from the seed corpus in fuzz/corpus. Any further
# arguments name the targets to run (default: reader builder line). Fails on any
# finding; a crashing input is left as build-fuzz/findings/<target>/crash-*. New inputs found
# go to build-fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
shift $(($# < 2 ? $# : 2))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(reader builder line)
for target in "${targets[@]}"; do
  case $target in
    reader | builder | line) ;;
    *) echo "fuzz.sh: no fuzz target named '$target' (targets: reader builder line)" >&2; exit 2 ;;
  esac
done

CXX=clang++ cmake -S . -B build-fuzz -DGATEWAYSIM_FUZZ=ON -DGATEWAYSIM_TESTS=OFF -DGATEWAYSIM_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null

declare -A pids
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target" "build-fuzz/findings/$target" "build-fuzz/logs/$target"
  # A pseudo-terminal's input queue holds 4095 bytes, so line inputs stay below that.
  (cd "build-fuzz/logs/$target" &&
    "../../${target}_fuzzer" -max_total_time="$seconds" -max_len=2000 -timeout=10 \
      -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
      -artifact_prefix="../../findings/$target/" \
      "../../corpus/$target" "../../../fuzz/corpus/$target" >"../$target.log" 2>&1) &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}" && ! ls "build-fuzz/findings/$target"/crash-* >/dev/null 2>&1; then
    runs=$({ cat "build-fuzz/logs/$target"/fuzz-*.log 2>/dev/null || true; } |
      sed -n 's/^Done \([0-9]*\) runs.*/\1/p' | awk '{n += $1} END {print n + 0}')
    echo "$target fuzzer: $runs runs in $seconds s with $jobs worker(s), no finding"
  else
    echo "$target fuzzer FAILED; see build-fuzz/logs/$target.log and build-fuzz/logs/$target/:"
    tail -n 40 "build-fuzz/logs/$target"/fuzz-*.log 2>/dev/null || true
    status=1
  fi
done
exit $status
