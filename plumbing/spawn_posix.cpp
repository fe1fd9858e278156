#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "plumbing/deadline.h"
#include "plumbing/pty_ends.h"
#include "plumbing/spawn.h"
#include "plumbing/start_child.h"
#include "plumbing/unique_fd.h"

namespace {

void LetGoOfTheLine(SpawnedSimulator& simulator) {
  if (const int fd = simulator.heldEnd.exchange(-1); fd >= 0) ::close(fd);
  // The simulator has ended, or is being ended: its lifeline has nothing more to hold.
  if (const int fd = simulator.lifeline.exchange(-1); fd >= 0) ::close(fd);
}

// What the child does before it becomes the simulator.
ChildPlan SimulatorPlan(const std::string& program, const std::string& device,
                        const SimulatorOutput& output, int lifeline) {
  // The simulator never ends by itself, so it must end with us however we end, SIGKILL
  // included, and so must whatever a wrapper script around it starts. The kernel sees to it: in
  // a session of its own with a lifeline pseudo-terminal as controlling terminal, whose master
  // only we hold, the simulator's session gets SIGHUP and SIGCONT (stopped or not) when the
  // lifeline hangs up, which it does as soon as our end of it closes (when our last thread has
  // gone). The simulator keeps the lifeline open, so that the kernel keeps it its session's
  // terminal. Our end stays open in this child until the exec, so even a peer killed right
  // after the fork is noticed. No parent-death signal: it would reach a wrapper script before
  // the hang-up does, and a stopped simulator under it would then get SIGHUP without the
  // SIGCONT that lets it act on it. The line is never the controlling terminal: then a byte
  // from the host could signal the simulator (0x03 once someone sets ISIG, as `stty sane`
  // does).
  ChildPlan plan;
  plan.newSession = true;
  plan.controllingTerminal = lifeline;
  plan.endIfParentGone = true;
  plan.dup2s.emplace_back(lifeline, lifeline);
  if (output.trace >= 0) plan.dup2s.emplace_back(output.trace, STDOUT_FILENO);
  if (output.errors >= 0) plan.dup2s.emplace_back(output.errors, STDERR_FILENO);
  plan.setEnvironment.emplace_back("COM2", device);
  plan.argv = {program};
  return plan;
}

}  // namespace

const char* WhySpawnIsUnavailable() {
  return nullptr;
}

std::string SimulatorBesideUs() {
  std::error_code ignored;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  return (self.empty() ? std::filesystem::path(".") : self.parent_path()) / "gatewaysim";
}

bool SpawnSimulator(const std::string& program, const std::string& device,
                    const SimulatorOutput& output, SpawnedSimulator& simulator,
                    std::string& error) {
  PtyEnds lifeline;
  if (!OpenPtyEnds(lifeline, PtySlave::kAsMade, error)) return false;
  UniqueFd held(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!held.Valid()) {
    error = "cannot open the virtual line " + device + ": " + std::strerror(errno);
    return false;
  }
  PipeEnds endSignal;
  if (!OpenPipe(endSignal, O_CLOEXEC)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  const ChildStart start = StartChild(SimulatorPlan(program, device, output, lifeline.slave.Get()));
  if (start.failure == ChildFailure::kExec) {
    error = "cannot start the simulator " + program + ": " + std::strerror(start.error);
    return false;
  }
  if (start.failure != ChildFailure::kNone) {
    error = std::string("cannot start the simulator: ") + std::strerror(start.error);
    return false;
  }
  simulator.lifeline = lifeline.master.Release();
  simulator.heldEnd = held.Release();
  simulator.endSignal = endSignal.read.Release();
  simulator.endSignalWrite = endSignal.write.Release();
  const pid_t pid = static_cast<pid_t>(start.pid);
  simulator.pid = pid;
  simulator.watcher = std::thread([&simulator, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    simulator.status = status;
    simulator.ended = true;
    ::close(simulator.endSignalWrite.exchange(-1));
    // Nobody else holds the simulator's end now: letting ours go hangs the line up, so a read
    // waiting for a reply hears of the end at once instead of at its time-out.
    LetGoOfTheLine(simulator);
  });
  return true;
}

std::string SimulatorExit(const SpawnedSimulator& simulator) {
  if (simulator.pid <= 0 || !simulator.ended) return "";
  const int status = simulator.status;
  if (WIFSIGNALED(status)) {
    return "the simulator was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           ::strsignal(WTERMSIG(status)) + ")";
  }
  return "the simulator exited with status " + std::to_string(WEXITSTATUS(status));
}

bool AwaitSimulatorEnd(const SpawnedSimulator& simulator, std::chrono::milliseconds limit) {
  if (simulator.pid <= 0 || simulator.ended) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); !simulator.ended && now < end;
       now = std::chrono::steady_clock::now()) {
    pollfd ended{simulator.endSignal, POLLIN, 0};
    if (::poll(&ended, 1, MsUntil(end, now)) < 0 && errno != EINTR) break;
  }
  return simulator.ended;
}

void StopSimulator(SpawnedSimulator& simulator) {
  if (simulator.pid > 0) {
    // The simulator leads a process group of its own: everything a wrapper started goes too.
    const pid_t group = static_cast<pid_t>(simulator.pid);
    ::kill(-group, SIGTERM);
    // A stopped simulator acts on its SIGTERM only once it runs again.
    ::kill(-group, SIGCONT);
    AwaitSimulatorEnd(simulator, std::chrono::seconds(2));
    ::kill(-group, SIGKILL);
    simulator.watcher.join();
    simulator.pid = -1;
  }
  if (simulator.endSignal >= 0) ::close(std::exchange(simulator.endSignal, -1));
  LetGoOfTheLine(simulator);
}
