// What the real gatewaysim costs while nothing happens on its line: wake-ups a second (the
// voluntary context switches of all its threads, from /proc/PID/task/*/status) on a quiet open
// line, on a line that is away (the pseudo-terminal behind its link gone, the link left as a
// killed socat leaves it), and on that line away while 200 pseudo-terminal pairs a second are
// made and closed elsewhere on the machine, as a busy build host or a terminal multiplexer does.
// Given gatewaysim-run besides, the same over every thread of a run's processes (gatewaysim-run,
// its link's cleanup process, the simulator it runs) on an idle line at the wire's pace, once a
// host has had its reply through it and keeps the line open.
//
//   wakeup_bench GATEWAYSIM [GATEWAYSIM-RUN] [--smoke]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "plumbing/unique_fd.h"
#include "tests/child_process.h"
#include "tests/process_scan.h"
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

long long WakeUpsOf(const std::vector<pid_t>& pids) {
  long long sum = 0;
  for (const pid_t pid : pids) sum += WakeUps(pid);
  return sum;
}

// A host's query and its 20-byte reply through `fd` at 9600, each read awaited (10 s at
// most): true when all 20 came.
bool QueryThrough(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  settings.c_cflag |= CRTSCTS | CLOCAL | CREAD;
  cfsetspeed(&settings, B9600);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
  const unsigned char query[] = {0xa5, 0x00, 0x00, 0x70, 0x00};
  if (write(fd, query, sizeof query) != static_cast<ssize_t>(sizeof query)) return false;
  std::size_t got = 0;
  const Clock::time_point end = Clock::now() + 10s;
  while (got < 20 && Clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    unsigned char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return got == 20;
}

// The wake-ups a second of every process of a served, paced line, held open idle by a host.
double IdlePacedLine(const std::string& run, std::chrono::milliseconds span) {
  const std::string marker = "GATEWAYSIM_WAKEUP_BENCH=" + std::to_string(getpid());
  ChildOptions options;
  options.Set("GATEWAYSIM_WAKEUP_BENCH", std::to_string(getpid()));
  ChildProcess served({run, "--serve"}, options);
  if (!served.WaitForOut("}\n", 20s)) {
    std::fprintf(stderr, "wakeup_bench: gatewaysim-run --serve gave no device: %s\n",
                 served.Err().c_str());
    return -1;
  }
  const std::string out = served.Out();
  const std::size_t from = out.find("\"device\": \"") + 11;
  const std::string device = out.substr(from, out.find('"', from) - from);
  const UniqueFd host(open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!host.Valid() || !QueryThrough(host.Get())) {
    std::fprintf(stderr, "wakeup_bench: no reply through %s\n", device.c_str());
    return -1;
  }
  std::this_thread::sleep_for(500ms);
  const std::vector<pid_t> pids = AliveWithMarker(marker);
  const long long before = WakeUpsOf(pids);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(span);
  const long long after = WakeUpsOf(pids);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "idle paced line through gatewaysim-run --serve: %zu processes, %lld wake-ups in "
      "%.0f s, %.2f a second\n",
      pids.size(), after - before, seconds, static_cast<double>(after - before) / seconds);
  return static_cast<double>(after - before) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wakeup_bench GATEWAYSIM [GATEWAYSIM-RUN] [--smoke]\n");
    return 2;
  }
  bool smoke = false;
  std::string run;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--smoke") {
      smoke = true;
    } else {
      run = argv[i];
    }
  }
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
  if (!run.empty() && IdlePacedLine(run, span) < 0) return 1;
  return 0;
}
