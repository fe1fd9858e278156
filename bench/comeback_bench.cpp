// How long a line that comes back stays as the kernel made it (cooked, echoing) before the
// simulator has it raw: the window in which a host's bytes are echoed back and edited. The
// real gatewaysim holds a line by a link; the line hangs up, a new pseudo-terminal, cooked,
// is put behind the same link (as socat started again puts it), and the time from the link's
// rename to the line going raw is taken, over many comebacks.
//
// Then, with gatewaysim-run beside GATEWAYSIM, what a run's comeback under the old name costs
// while the host still holds the old line after a hang-up (`--fault '<hangup=10:50'`, no
// --link): the run's wake-ups a second and its CPU over the wait.
//
//   comeback_bench GATEWAYSIM [--smoke]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/pty_pair.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Raw(const termios& settings) {
  return (settings.c_lflag & (ICANON | ECHO)) == 0;
}

// Checks the line without pause until it is raw: the window is under a millisecond when the
// name is watched, so a check every millisecond would measure the check.
double MillisecondsUntilRaw(const PtyPair& line, Clock::time_point from) {
  const Clock::time_point end = from + 5s;
  while (!Raw(line.Settings())) {
    if (Clock::now() > end) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The run's wake-ups and CPU over `seconds` while its host holds the old line; false when the
// run could not be brought there.
bool MeasureRunComeback(const std::string& gatewaysim, double seconds) {
  const std::string run = (std::filesystem::path(gatewaysim).parent_path() / "gatewaysim-run");
  if (access(run.c_str(), X_OK) != 0) return true;
  ScratchDir dir;
  const std::string go = dir / "go";
  if (mkfifo(go.c_str(), 0600) != 0) return false;
  // The host reads until the line hangs up, says so, and holds the old line until told.
  ChildProcess host({run, "--simulator", gatewaysim, "--fault", "<hangup=10:50", "--", "sh", "-c",
                     "exec 3<>\"$1\"; printf '\\245\\0\\0p\\0' >&3; cat <&3 > /dev/null; "
                     "echo down; read x < \"$2\"",
                     "sh", "{}", go});
  if (!host.WaitForOut("down\n", 30s)) return false;
  const long long wokeBefore = WakeUps(host.Pid());
  const double cpuBefore = CpuSeconds(host.Pid());
  WaitUntil([] { return false; }, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  const double woke = static_cast<double>(WakeUps(host.Pid()) - wokeBefore);
  const double cpu = CpuSeconds(host.Pid()) - cpuBefore;
  const int release = open(go.c_str(), O_WRONLY | O_NONBLOCK);
  if (release >= 0) {
    [[maybe_unused]] const ssize_t ignored = write(release, "\n", 1);
    close(release);
  }
  if (host.WaitForExit(30s) != 0) return false;
  std::printf(
      "gatewaysim-run's comeback under the old name, host holding the old line, over %.0f s: "
      "%.2f wake-ups a second, %.3f s of CPU\n",
      seconds, woke / seconds, cpu);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: comeback_bench GATEWAYSIM [--smoke]\n");
    return 2;
  }
  const bool smoke = argc > 2 && std::string(argv[2]) == "--smoke";
  const int runs = smoke ? 3 : 51;
  ScratchDir dir;
  auto line = std::make_unique<PtyPair>();
  const std::string name = dir.Link("ttyGW", line->SlavePath());
  ChildProcess sim({argv[1]}, ChildOptions().Set("COM2", name));
  if (!line->WaitForSettings(LineConfigured, 10s)) {
    std::fprintf(stderr, "comeback_bench: the simulator did not take its line\n");
    return 1;
  }
  std::vector<double> windows;
  for (int run = 0; run < runs; ++run) {
    // Away: the link points nowhere, the old pair is gone.
    dir.Link("ttyGW", dir / "no-line");
    line.reset();
    // Away for a while, as a restart of socat takes, so that the simulator is at rest when
    // the line comes back.
    WaitUntil([] { return false; }, std::chrono::milliseconds(30 + run % 7 * 20));
    line = std::make_unique<PtyPair>(PtyPair::Mode::Cooked);
    const Clock::time_point linked = Clock::now();
    dir.Link("ttyGW", line->SlavePath());
    const double window = MillisecondsUntilRaw(*line, linked);
    if (window < 0) {
      std::fprintf(stderr, "comeback_bench: the line was not taken again within 5 s\n");
      return 1;
    }
    windows.push_back(window);
  }
  std::sort(windows.begin(), windows.end());
  std::printf(
      "cooked-comeback window over %d comebacks: median %.3f ms, 90th percentile %.3f ms,"
      " maximum %.3f ms\n",
      runs, windows[windows.size() / 2], windows[windows.size() * 9 / 10], windows.back());
  if (!MeasureRunComeback(argv[1], smoke ? 1 : 10)) {
    std::fprintf(stderr, "comeback_bench: gatewaysim-run's comeback could not be measured\n");
    return 1;
  }
  return 0;
}
