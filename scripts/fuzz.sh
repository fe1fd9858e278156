#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for SECONDS (default 60),
# starting from the seed corpus in fuzz/corpus. Fails on any finding; a crashing input is left
# as build-fuzz/findings/<target>/crash-*. New inputs found go to build-fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(nproc)

CXX=clang++ cmake -S . -B build-fuzz -DGATEWAYSIM_FUZZ=ON -DGATEWAYSIM_TESTS=OFF -DGATEWAYSIM_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" >/dev/null

pids=()
for target in reader builder; do
  mkdir -p "build-fuzz/corpus/$target" "build-fuzz/findings/$target"
  # A pseudo-terminal's input queue holds 4095 bytes, so reader inputs stay below that.
  "build-fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=4000 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$target/" \
    "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in 0 1; do
  target=$([[ $i -eq 0 ]] && echo reader || echo builder)
  if wait "${pids[$i]}"; then
    echo "$target fuzzer: $(grep -E '^Done [0-9]+ runs' "build-fuzz/$target.log")"
  else
    echo "$target fuzzer FAILED; see build-fuzz/$target.log:"
    tail -n 30 "build-fuzz/$target.log"
    status=1
  fi
done
exit $status
