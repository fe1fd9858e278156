#include "tools/spawn_simulator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

std::string SimulatorBesideUs() {
  std::error_code ignored;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  return (self.empty() ? std::filesystem::path(".") : self.parent_path()) / "gatewaysim";
}

bool SpawnSimulator(const std::string& program, const std::string& device, bool traceToStderr,
                    SpawnedSimulator& simulator, std::string& error) {
  simulator.heldEnd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (simulator.heldEnd < 0) {
    error = "cannot open the virtual line " + device + ": " + std::strerror(errno);
    return false;
  }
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
    // The simulator never ends by itself, so it must end with us however we end, SIGKILL
    // included, and so must whatever a wrapper script around it starts. The kernel sees to it:
    // in a session of its own with the line as controlling terminal, the simulator's session
    // gets SIGHUP and SIGCONT (stopped or not) when the line hangs up, which it does as soon as
    // our end of it closes. Our end stays open in this child until the exec, so even a peer
    // killed right after the fork is noticed. The parent-death signal covers the direct child
    // when the line cannot be made a controlling terminal.
    ::setsid();
    ::ioctl(simulator.heldEnd, TIOCSCTTY, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (traceToStderr) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::setenv("COM2", device.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    const int code = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  simulator.pid = pid;
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    simulator.pid = -1;
    error = "cannot start the simulator " + program + ": " + std::strerror(code);
    return false;
  }
  return true;
}

std::string SimulatorExit(SpawnedSimulator& simulator) {
  if (simulator.pid <= 0) return "";
  int status = 0;
  if (::waitpid(simulator.pid, &status, WNOHANG) != simulator.pid) return "";
  simulator.pid = -1;
  if (WIFSIGNALED(status))
    return "the simulator was killed by signal " + std::to_string(WTERMSIG(status));
  return "the simulator exited with status " + std::to_string(WEXITSTATUS(status));
}

void StopSimulator(SpawnedSimulator& simulator) {
  if (simulator.pid > 0) {
    ::kill(simulator.pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (::waitpid(simulator.pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(simulator.pid, SIGKILL);
        ::waitpid(simulator.pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    simulator.pid = -1;
  }
  if (simulator.heldEnd >= 0) ::close(simulator.heldEnd);
  simulator.heldEnd = -1;
}
