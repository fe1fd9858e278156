// What the real gatewaysim costs while nothing happens on its line: wake-ups a second (the
// voluntary context switches of all its threads, from /proc/PID/task/*/status) on a quiet open
// line, on a line that is away (the pseudo-terminal behind its link gone, the link left as a
// killed socat leaves it), and on that line away while 200 pseudo-terminal pairs a second are
// made and closed elsewhere on the machine, as a busy build host or a terminal multiplexer does.
//
//   wakeup_bench GATEWAYSIM [--smoke]
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/child_process.h"
#include "tests/pty_pair.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

double WakeUpsPerSecond(pid_t pid, std::chrono::milliseconds span) {
  const long long before = WakeUps(pid);
  const Clock::time_point from = Clock::now();
  std::this_thread::sleep_for(span);
  const long long after = WakeUps(pid);
  return static_cast<double>(after - before) /
         std::chrono::duration<double>(Clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wakeup_bench GATEWAYSIM [--smoke]\n");
    return 2;
  }
  const bool smoke = argc > 2 && std::string(argv[2]) == "--smoke";
  const auto span = smoke ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(10000);
  ScratchDir dir;
  auto line = std::make_unique<PtyPair>();
  const std::string name = dir.Link("ttyGW", line->SlavePath());
  ChildOptions options;
  options.Set("COM2", name);
  options.stdoutPath = "/dev/null";
  ChildProcess sim({argv[1]}, options);
  if (!line->WaitForSettings(LineConfigured, 10s)) {
    std::fprintf(stderr, "wakeup_bench: the simulator did not take its line\n");
    return 1;
  }
  // Settled first: what start-up costs is not what waiting costs.
  std::this_thread::sleep_for(500ms);
  const double quiet = WakeUpsPerSecond(sim.Pid(), span);
  // Away: the pair gone, the link left pointing at its freed number.
  line.reset();
  std::this_thread::sleep_for(500ms);
  const double away = WakeUpsPerSecond(sim.Pid(), span);
  double churned = 0;
  long long made = 0;
  {
    PtyChurn churn(200);
    std::this_thread::sleep_for(500ms);
    const long long before = churn.Made();
    const Clock::time_point from = Clock::now();
    churned = WakeUpsPerSecond(sim.Pid(), span);
    made = static_cast<long long>(static_cast<double>(churn.Made() - before) /
                                  std::chrono::duration<double>(Clock::now() - from).count());
  }
  if (!sim.Running()) {
    std::fprintf(stderr, "wakeup_bench: the simulator ended\n");
    return 1;
  }
  std::printf(
      "wake-ups per second over %.0f s: quiet open line %.2f, line away %.2f, line away while"
      " %lld pty pairs/s come and go %.2f\n",
      std::chrono::duration<double>(span).count(), quiet, away, made, churned);
  return 0;
}
