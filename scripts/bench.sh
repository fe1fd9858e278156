#!/usr/bin/env bash
# Builds in Release and prints the benchmark table: reply latency, idle cost, reader throughput
# and system calls of the real gatewaysim over a pseudo-terminal, beside the 9600-baud wire's
# figures; the Python package's line() enter and exit; then the in-process micro-benchmarks.
# --smoke: a few iterations of each, for CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --bench
smoke=()
micro=()
if [[ "${1:-}" == "--smoke" ]]; then
  smoke=(--smoke)
  micro+=(--benchmark_min_time=0.01)
fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGATEWAYSIM_BENCH=ON >/dev/null
cmake --build build-release -j "$(nproc)" >/dev/null
build-release/e2e_bench build-release/gatewaysim build-release/floor "${smoke[@]}"
build-release/comeback_bench build-release/gatewaysim "${smoke[@]}"
build-release/wakeup_bench build-release/gatewaysim build-release/gatewaysim-run "${smoke[@]}"
build-release/relay_bench "${smoke[@]}"
build-release/run_bench build-release/gatewaysim-run build-release/gatewaysim build-release/run_floor "${smoke[@]}"
/usr/bin/python3 -B bench/line_bench.py build-release "${smoke[@]}"
echo
build-release/micro_bench "${micro[@]}" 2>&1
