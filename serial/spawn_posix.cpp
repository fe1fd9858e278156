#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "serial/spawn.h"

namespace {

void LetGoOfTheLine(SpawnedSimulator& simulator) {
  if (const int fd = simulator.heldEnd.exchange(-1); fd >= 0) ::close(fd);
}

// Runs in the child between fork and exec.
[[noreturn]] void BecomeSimulator(const std::string& program, const std::string& device,
                                  const SimulatorOutput& output, int heldEnd, pid_t parent,
                                  int report) {
  // The simulator never ends by itself, so it must end with us however we end, SIGKILL
  // included, and so must whatever a wrapper script around it starts. The kernel sees to it: in
  // a session of its own with the line as controlling terminal, the simulator's session gets
  // SIGHUP and SIGCONT (stopped or not) when the line hangs up, which it does as soon as our end
  // of it closes (when our last thread has gone). Our end stays open in this child until the
  // exec, so even a peer killed right after the fork is noticed. No parent-death signal: it
  // would reach a wrapper script before the hang-up does, and a stopped simulator under it
  // would then get SIGHUP without the SIGCONT that lets it act on it.
  ::setsid();
  ::ioctl(heldEnd, TIOCSCTTY, 0);
  if (::getppid() != parent) ::_exit(127);
  if (output.trace >= 0) ::dup2(output.trace, STDOUT_FILENO);
  if (output.errors >= 0) ::dup2(output.errors, STDERR_FILENO);
  ::setenv("COM2", device.c_str(), 1);
  ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  const int code = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(report, &code, sizeof code);
  ::_exit(127);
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
  const int held = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (held < 0) {
    error = "cannot open the virtual line " + device + ": " + std::strerror(errno);
    return false;
  }
  simulator.heldEnd = held;
  // exec failures come back through this pipe; a successful exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("cannot start the simulator: ") + std::strerror(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("cannot start the simulator: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (pid == 0) {
    ::close(report[0]);
    BecomeSimulator(program, device, output, held, parent, report[1]);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  simulator.pid = pid;
  simulator.watcher = std::thread([&simulator, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    simulator.status = status;
    simulator.ended = true;
    // Nobody else holds the simulator's end now: letting ours go hangs the line up, so a read
    // waiting for a reply hears of the end at once instead of at its time-out.
    LetGoOfTheLine(simulator);
  });
  if (got > 0) {
    simulator.watcher.join();
    simulator.pid = -1;
    error = "cannot start the simulator " + program + ": " + std::strerror(code);
    return false;
  }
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

void StopSimulator(SpawnedSimulator& simulator) {
  if (simulator.pid > 0) {
    // The simulator leads a process group of its own: everything a wrapper started goes too.
    const pid_t group = static_cast<pid_t>(simulator.pid);
    ::kill(-group, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!simulator.ended && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-group, SIGKILL);
    simulator.watcher.join();
    simulator.pid = -1;
  }
  LetGoOfTheLine(simulator);
}
