#!/usr/bin/env bash
# ThreadSanitizer over gatewaysim-run's threads (the relay's two directions, the recorder and its
# writer, the watchers of the line and of the simulator): a build of its own in build-tsan/
# (ThreadSanitizer cannot share a process with AddressSanitizer), and there the run, record and
# capture tests, every program they start built with it. A report from any of those processes
# fails the run: each is written to build-tsan/tsan/, whatever a test does with the process's
# standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

# This runtime (gcc 12's, clang 14's) predates kernels that randomise mmap with more than 28 bits
# (recent ones use up to 32), and can stop at start-up there ("unexpected memory mapping"): on
# such a kernel everything runs without address space randomisation.
if [[ -r /proc/sys/vm/mmap_rnd_bits && $(cat /proc/sys/vm/mmap_rnd_bits) -gt 28 ]] &&
  ((!(0x$(cat /proc/self/personality) & 0x0040000))); then
  if ! setarch "$(uname -m)" -R true 2>/dev/null; then
    echo "scripts/tsan.sh: vm.mmap_rnd_bits is $(cat /proc/sys/vm/mmap_rnd_bits) and this machine" \
      "refuses setarch -R: ThreadSanitizer needs 28 at most (sysctl vm.mmap_rnd_bits=28)" >&2
    exit 1
  fi
  exec setarch "$(uname -m)" -R "$0" "$@"
fi

jobs=$(nproc)
build="build-tsan"
suites=(run_tests record_tests capture_tests)
# Left out here, and why; neither is about threads:
# - the signals a run passes on to its command: the runtime holds an asynchronous signal until
#   the thread it came to enters a call the runtime knows to block, and waitpid, where the run
#   waits for its command, is not one of them, so the handler never runs;
# - the count of a waiting run's wake-ups: the runtime's own thread wakes ten times a second.
left_out='^(Endings/RunEndingTest\.SignalsReachTheCommandAndNothingIsLeft/(Interrupted|Terminated)'
left_out+='|Signals/RunGroupSignalTest\..*'
left_out+='|RunTest\.LineComesBackUnderItsOldNameWithoutMakingPairsMeanwhile)( |$)'

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAYSIM_TSAN=ON \
  -DGATEWAYSIM_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target "${suites[@]}" >/dev/null

# The suites' cases, by the program each runs.
cases=$(ctest --test-dir "$build" --show-only=json-v1 | /usr/bin/python3 -c '
import json, os, re, sys
suites = set(sys.argv[1:])
tests = json.load(sys.stdin)["tests"]
print("|".join(re.escape(test["name"]) for test in tests
               if os.path.basename((test.get("command") or [""])[0]) in suites))
' "${suites[@]}")

reports=$PWD/$build/tsan
rm -rf "$reports"
mkdir -p "$reports"
# The crash tests kill the simulator with SIGSEGV and expect the kernel's verdict on it: the
# runtime leaves the signals of a crash to the program.
TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1"
TSAN_OPTIONS+=" handle_segv=0 handle_sigbus=0 handle_sigfpe=0 handle_sigill=0 handle_abort=0"
export TSAN_OPTIONS
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error -R "^($cases)$" \
  -E "$left_out" || status=$?
shopt -s nullglob
said=("$reports"/report.*)
if [[ ${#said[@]} -gt 0 ]]; then
  cat "${said[@]}"
  echo "scripts/tsan.sh: ThreadSanitizer reported on ${#said[@]} processes (in $reports)" >&2
  exit 1
fi
exit "$status"
