#include "tools/gatewaysim-run/run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The command's pid, for the signal handler: a signal handler has nothing else to reach.
std::atomic<pid_t> running{-1};

// A Ctrl-C at the terminal reaches the command by itself (it is in the terminal's foreground
// group with us); a signal sent to us alone, by kill or a CI runner, is passed on.
void PassOn(int signal, siginfo_t* info, void*) {
  const pid_t pid = running.load();
  if (pid > 0 && info->si_code != SI_KERNEL) ::kill(pid, signal);
}

[[noreturn]] void BecomeCommand(std::vector<std::string> command, const std::string& device,
                                int report) {
  for (const int signal : {SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
  ::setenv("GATEWAYSIM_DEVICE", device.c_str(), 1);
  std::vector<char*> argv;
  for (std::string& argument : command) {
    if (argument == "{}") argument = device;
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  const int code = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(report, &code, sizeof code);
  ::_exit(code == ENOENT ? 127 : 126);
}

}  // namespace

int RunCommand(const std::vector<std::string>& command, const std::string& device,
               std::string& error) {
  struct sigaction passOn {};
  passOn.sa_sigaction = PassOn;
  passOn.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&passOn.sa_mask);
  for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &passOn, nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return 126;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("cannot fork: ") + std::strerror(errno);
    return 126;
  }
  if (pid == 0) {
    ::close(report[0]);
    BecomeCommand(command, device, report[1]);
  }
  running = pid;
  ::close(report[1]);
  int code = 0;
  ssize_t got;
  while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  running = -1;
  if (got > 0) {
    error = "cannot run " + command[0] + ": " + std::strerror(code);
    return code == ENOENT ? 127 : 126;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
