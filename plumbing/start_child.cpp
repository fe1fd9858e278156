#include "plumbing/start_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plumbing/unique_fd.h"

namespace {

bool Named(const std::vector<std::string>& names, const char* entry) {
  const char* equals = std::strchr(entry, '=');
  const std::size_t length = equals == nullptr ? std::strlen(entry) : equals - entry;
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return name.size() == length && name.compare(0, length, entry, length) == 0;
  });
}

// The child's environment, made before the fork: a child of a threaded parent must not
// allocate, and setenv() does.
std::vector<std::string> Environment(const ChildPlan& plan) {
  std::vector<std::string> replaced = plan.unsetEnvironment;
  for (const auto& [name, value] : plan.setEnvironment) replaced.push_back(name);
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!Named(replaced, *entry)) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : plan.setEnvironment) entries.push_back(name + '=' + value);
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& string : strings) pointers.push_back(string.data());
  pointers.push_back(nullptr);
  return pointers;
}

void DefaultSignals() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  // Those that cannot be changed (SIGKILL, SIGSTOP, the C library's own) refuse, harmlessly.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the child: only what is safe between fork and exec in a threaded program.
[[noreturn]] void BecomeChild(const ChildPlan& plan, pid_t parent, int report, char** argv,
                              char** envp) {
  DefaultSignals();
  if (plan.newSession) ::setsid();
  if (plan.controllingTerminal >= 0) ::ioctl(plan.controllingTerminal, TIOCSCTTY, 0);
  if (plan.dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (plan.endIfParentGone && ::getppid() != parent) ::_exit(127);
  for (const auto& [from, to] : plan.dup2s) {
    // dup2 onto itself would keep close-on-exec, and so lose the descriptor at the exec.
    if (from == to) {
      ::fcntl(to, F_SETFD, 0);
    } else {
      ::dup2(from, to);
    }
  }
  for (const int fd : plan.closed) ::close(fd);
  if (argv[0] == nullptr) {
    ::close(report);
    if (plan.inChild) plan.inChild();
    ::_exit(0);
  }
  if (plan.inChild) plan.inChild();
  if (plan.searchPath) {
    ::execvpe(argv[0], argv, envp);
  } else {
    ::execve(argv[0], argv, envp);
  }
  const int code = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(report, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

ChildStart StartChild(const ChildPlan& plan) {
  ChildStart start;
  PipeEnds report;
  if (!OpenPipe(report, O_CLOEXEC)) {
    start.failure = ChildFailure::kPipe;
    start.error = errno;
    return start;
  }
  // Above the standard descriptors, which the plan may replace or close in the child.
  if (report.write.Get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(report.write.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.Valid()) {
      start.failure = ChildFailure::kPipe;
      start.error = errno;
      return start;
    }
    report.write = std::move(moved);
  }
  std::vector<std::string> arguments = plan.argv;
  std::vector<char*> argv = Pointers(arguments);
  std::vector<std::string> environment = Environment(plan);
  std::vector<char*> envp = Pointers(environment);

  // No handler of ours may run in the child before it has put every signal back to default.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) BecomeChild(plan, parent, report.write.Get(), argv.data(), envp.data());
  const int forkError = errno;
  if (pid > 0 && plan.forked) plan.forked(pid);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    start.failure = ChildFailure::kFork;
    start.error = forkError;
    return start;
  }
  report.write.Reset();
  int code = 0;
  ssize_t got;
  while ((got = ::read(report.read.Get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    start.failure = ChildFailure::kExec;
    start.error = code;
    return start;
  }
  start.pid = pid;
  return start;
}

std::string DescribeStartFailure(const ChildStart& start) {
  const char* step =
      start.failure == ChildFailure::kPipe ? "cannot make a pipe: " : "cannot fork: ";
  return step + std::string(std::strerror(start.error));
}
