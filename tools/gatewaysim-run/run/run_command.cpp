#include "tools/gatewaysim-run/run/run_command.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "plumbing/end_group.h"
#include "plumbing/start_child.h"
#include "tools/gatewaysim-run/run/taken_signals.h"

namespace {

// The command's process group, for the signal handler: a signal handler has nothing else to
// reach.
std::atomic<pid_t> running{-1};

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whoever signals us means the whole command, a shell script's children included.
void PassOn(int signal) {
  const pid_t group = running.load();
  if (group > 0) ::kill(-group, signal);
}

// Our dispositions before the command, put back once it has ended: from then on a signal ends
// us as it would have, at once.
struct SavedSignals {
  struct sigaction before[sizeof kPassedOn / sizeof kPassedOn[0]] = {};
};

void PassSignalsOn(SavedSignals& saved) {
  TakeSignals(kPassedOn, PassOn, saved.before);
}

void PutSignalsBack(const SavedSignals& saved) {
  GiveSignalsBack(kPassedOn, saved.before);
}

// Whether our standard input is a terminal whose foreground group is ours: a Ctrl-C typed there
// is then meant for the command, which must have the foreground to get it (once).
bool OwnTheForeground() {
  return ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

// Gives the terminal's foreground to `group`. From the background, only with SIGTTOU ignored.
void GiveForeground(pid_t group) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGTTOU, &ignore, &before);
  ::tcsetpgrp(STDIN_FILENO, group);
  ::sigaction(SIGTTOU, &before, nullptr);
}

// Waits for the command's end. Stopped at the terminal (Ctrl-Z), it stops us too, so that the
// shell gets its terminal back; continued, we continue it.
int WaitForCommand(pid_t pid, bool foreground) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, foreground ? WUNTRACED : 0) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (!WIFSTOPPED(status)) return status;
    GiveForeground(::getpgrp());
    ::kill(::getpid(), SIGTSTP);
    GiveForeground(pid);
    ::kill(-pid, SIGCONT);
  }
}

}  // namespace

int RunCommand(const std::vector<std::string>& command, const std::string& device,
               const std::function<void(long group)>& grouped, std::string& error) {
  SavedSignals saved;
  PassSignalsOn(saved);
  const bool foreground = OwnTheForeground();

  ChildPlan plan;
  plan.setEnvironment.emplace_back("GATEWAYSIM_DEVICE", device);
  for (const std::string& argument : command) {
    plan.argv.push_back(argument == "{}" ? device : argument);
  }
  plan.searchPath = true;
  plan.inChild = [foreground] {
    // Its group is made on both sides of the fork: neither a signal we pass on nor its exec
    // can come before it.
    ::setpgid(0, 0);
    if (foreground) {
      // Blocked, SIGTTOU lets a background group take the foreground.
      sigset_t ttou;
      sigemptyset(&ttou);
      sigaddset(&ttou, SIGTTOU);
      ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
      ::tcsetpgrp(STDIN_FILENO, ::getpid());
      ::sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
    }
  };
  plan.forked = [&grouped](long pid) {
    ::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
    running = static_cast<pid_t>(pid);
    grouped(pid);
  };
#ifdef PR_SET_CHILD_SUBREAPER
  // What the command leaves running comes to us when its parent ends, so that it can be waited
  // for once it is ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  const ChildStart start = StartChild(plan);
  int status = 0;
  if (start.failure == ChildFailure::kNone) {
    status = WaitForCommand(static_cast<pid_t>(start.pid), foreground);
    // However the command ends, what it left running in its group ends with it.
    EndProcessGroup(static_cast<pid_t>(start.pid));
  }
  running = -1;
  if (foreground) GiveForeground(::getpgrp());
  PutSignalsBack(saved);
  if (start.failure == ChildFailure::kExec) {
    // A command given as {} is the device: it is named as it was run.
    error = "cannot run " + plan.argv[0] + ": " + std::strerror(start.error);
    return start.error == ENOENT ? 127 : 126;
  }
  if (start.failure != ChildFailure::kNone) {
    error = DescribeStartFailure(start);
    return 126;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
