#include "tools/gatewaysim-run/link_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "plumbing/start_child.h"
#include "plumbing/unique_fd.h"

namespace {

// Removes `path` if it is still a link to `target`: a file someone else put there stays.
void RemoveIfOurs(const std::string& path, const std::string& target) {
  std::error_code failed;
  if (std::filesystem::read_symlink(path, failed) == target && !failed) {
    std::filesystem::remove(path, failed);
  }
}

// The guardian: reads the link and its target from the pipe, then waits for its end.
[[noreturn]] void Guard(int pipe) {
  // A Ctrl-C or hang-up meant for the run, sent to the guardian too, does not end it early.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  std::string received;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  // "path\0target\0", once a link was made.
  const std::size_t split = received.find('\0');
  if (split != std::string::npos && received.size() > split + 1) {
    RemoveIfOurs(received.substr(0, split),
                 received.substr(split + 1, received.size() - split - 2));
  }
  ::_exit(0);
}

}  // namespace

bool StartLinkGuard(LinkGuard& guard, std::string& error) {
  PipeEnds ends;
  if (!OpenPipe(ends, O_CLOEXEC)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  ChildPlan plan;
  // Our own session: a Ctrl-C or hang-up meant for the run does not reach the guardian.
  plan.newSession = true;
  // Nor does it hold the run's output open: a reader waiting for its end is not kept waiting.
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.Valid()) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      plan.dup2s.emplace_back(null.Get(), fd);
    }
    plan.closed.push_back(null.Get());
  }
  plan.closed.push_back(ends.write.Get());
  plan.inChild = [pipe = ends.read.Get()] { Guard(pipe); };
  const ChildStart start = StartChild(plan);
  if (start.failure != ChildFailure::kNone) {
    error = DescribeStartFailure(start);
    return false;
  }
  guard.pipe = ends.write.Release();
  guard.guardian = start.pid;
  return true;
}

bool MakeGuardedLink(LinkGuard& guard, const std::string& path, const std::string& target,
                     std::string& error) {
  // Tell the guardian first: a link made and then left by our death is still removed.
  const std::string message = path + '\0' + target + '\0';
  if (::write(guard.pipe, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
    error = std::string("cannot reach the link's guardian: ") + std::strerror(errno);
    return false;
  }
  // symlink() never replaces: a path that exists, a user's file included, is refused.
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    error = "cannot make the link " + path + ": " + std::strerror(errno);
    // The guardian must not remove what we did not make.
    RemoveGuardedLink(guard);
    return false;
  }
  guard.path = path;
  return true;
}

void RemoveGuardedLink(LinkGuard& guard) {
  if (guard.pipe >= 0) {
    if (guard.path.empty()) {
      // Nothing of ours to remove: stop the guardian before it could act.
      ::kill(static_cast<pid_t>(guard.guardian), SIGKILL);
    }
    ::close(guard.pipe);
    guard.pipe = -1;
  }
  if (guard.guardian > 0) {
    while (::waitpid(static_cast<pid_t>(guard.guardian), nullptr, 0) < 0 && errno == EINTR) {
    }
    guard.guardian = -1;
  }
  guard.path.clear();
}
