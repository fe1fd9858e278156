#!/usr/bin/env bash
# Builds with coverage counting (gcc --coverage), runs the quick test suite and replays the fuzz
# corpora (the seeds, and whatever scripts/fuzz.sh has found in build-fuzz/corpus), then prints
# line and branch coverage for serial/, protocol/ and simulator/, and lists every line of the POSIX
# backend that nothing ran, each with the reason it cannot run on Linux (from
# scripts/coverage_reasons.txt). Coverage is a map of untested fault paths, not a target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --coverage
jobs=$(nproc)
cmake -S . -B build-coverage -DCMAKE_BUILD_TYPE=Debug -DGATEWAYSIM_COVERAGE=ON \
  -DGATEWAYSIM_HARDEN=OFF >/dev/null
cmake --build build-coverage -j "$jobs" >/dev/null
find build-coverage -name '*.gcda' -delete
# Not the cases that run a program as nobody: it cannot write the build's coverage counts, and
# says so on standard error, which those cases check.
ctest --test-dir build-coverage -j "$jobs" -E 'Slow|Restart|SecondLiveInstance|WithoutPermission' \
  >/dev/null || echo "note: some tests failed in the coverage build (see ctest --test-dir build-coverage)"
for target in reader builder line; do
  build-coverage/${target}_replay "fuzz/corpus/$target" "build-fuzz/corpus/$target" 2>&1 |
    sed "s/^/$target corpus: /"
done

filters=(--filter 'serial/' --filter 'protocol/' --filter 'simulator/')
echo
echo "== lines"
gcovr --root . build-coverage "${filters[@]}" --txt 2>/dev/null
echo
echo "== branches"
gcovr --root . build-coverage "${filters[@]}" --txt --branches 2>/dev/null
echo
echo "== lines of serial/serial_posix.cpp that nothing ran"
gcovr --root . build-coverage --filter 'serial/serial_posix.cpp' --json 2>/dev/null |
  python3 -c '
import json, re, sys
report = json.load(sys.stdin)
reasons = []
for line in open("scripts/coverage_reasons.txt"):
    if line.strip() and not line.startswith("#"):
        pattern, reason = line.rstrip("\n").split(" | ", 1)
        reasons.append((re.compile(pattern), reason))
source = open("serial/serial_posix.cpp").read().split("\n")
for entry in report["files"]:
    for line in entry["lines"]:
        if line["count"] or line.get("gcovr/noncode"):
            continue
        text = source[line["line_number"] - 1].strip()
        why = next((r for p, r in reasons if p.search(text)), "no reason recorded: a test should reach it")
        print("%4d  %-60s  %s" % (line["line_number"], text[:60], why))
'
