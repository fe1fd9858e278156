#include "tools/gatewaysim-run/run_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "plumbing/start_child.h"

namespace {

// The command's pid, for the signal handler: a signal handler has nothing else to reach.
std::atomic<pid_t> running{-1};

// A Ctrl-C at the terminal reaches the command by itself (it is in the terminal's foreground
// group with us); a signal sent to us alone, by kill or a CI runner, is passed on.
void PassOn(int signal, siginfo_t* info, void*) {
  const pid_t pid = running.load();
  if (pid > 0 && info->si_code != SI_KERNEL) ::kill(pid, signal);
}

}  // namespace

int RunCommand(const std::vector<std::string>& command, const std::string& device,
               std::string& error) {
  struct sigaction passOn {};
  passOn.sa_sigaction = PassOn;
  passOn.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&passOn.sa_mask);
  for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &passOn, nullptr);

  ChildPlan plan;
  plan.setEnvironment.emplace_back("GATEWAYSIM_DEVICE", device);
  for (const std::string& argument : command) {
    plan.argv.push_back(argument == "{}" ? device : argument);
  }
  plan.searchPath = true;
  plan.forked = [](long pid) { running = static_cast<pid_t>(pid); };
  const ChildStart start = StartChild(plan);
  if (start.failure == ChildFailure::kExec) {
    running = -1;
    error = "cannot run " + command[0] + ": " + std::strerror(start.error);
    return start.error == ENOENT ? 127 : 126;
  }
  if (start.failure != ChildFailure::kNone) {
    error = DescribeStartFailure(start);
    return 126;
  }
  int status = 0;
  while (::waitpid(static_cast<pid_t>(start.pid), &status, 0) < 0 && errno == EINTR) {
  }
  running = -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
