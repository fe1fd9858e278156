#!/usr/bin/env bash
# Builds and runs every test: the Windows cross-build; the normal build with its tests (the
# end-to-end cases also against the Windows build under Wine and under Valgrind's memcheck);
# the tests again under ASan+UBSan; then each fuzz target for a minute (FUZZ_SECONDS). Every
# build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
jobs=$(nproc)

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DGATEWAYSIM_WERROR=ON
cmake --build build-win -j "$jobs"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAYSIM_WERROR=ON \
  -DGATEWAYSIM_WINDOWS_EXE="$PWD/build-win/gatewaysim.exe"
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGATEWAYSIM_SANITIZE=ON -DGATEWAYSIM_WERROR=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure --no-tests=error

scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

# The benchmarks build and run (a few iterations, no thresholds).
scripts/bench.sh --smoke
