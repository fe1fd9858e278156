#include "tools/gatewaysim-run/files/link_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "plumbing/end_group.h"
#include "plumbing/start_child.h"
#include "plumbing/unique_fd.h"
#include "tools/gatewaysim-run/files/path_walk.h"
#include "tools/gatewaysim-run/files/random_name.h"

namespace {

// Removes `name` in `folder` if it is still a link to one of the `targets` it was given: a file
// someone else put there stays.
void RemoveIfOurs(int folder, const std::string& name, const std::vector<std::string>& targets) {
  char found[4096];
  const ssize_t length = ::readlinkat(folder, name.c_str(), found, sizeof found);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof found) return;
  for (const std::string& target : targets) {
    if (target == std::string_view(found, static_cast<std::size_t>(length))) {
      ::unlinkat(folder, name.c_str(), 0);
      return;
    }
  }
}

// Reads what comes on `pipe` until its end; the last descriptor that came with it (the link's
// folder) in `folder`.
std::string ReceiveAll(int pipe, UniqueFd& folder) {
  std::string received;
  char buffer[512];
  for (;;) {
    iovec data{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(pipe, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
      if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS &&
          part->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
        folder.Reset(fd);
      }
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// The cleanup process: reads what to undo from the pipe, then waits for its end. The messages are
// fields ended by '\0': "link", NAME, TARGET once a link was made (the first with the folder NAME
// is in, as a descriptor); "group", N while the command runs in process group N; "ended" once it
// has ended (its group is not ours to end then).
[[noreturn]] void CleanUpAfterUs(int pipe) {
  // A Ctrl-C or hang-up meant for the run, sent to the cleanup process too, does not end it early.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  UniqueFd folder;
  const std::string received = ReceiveAll(pipe, folder);
  std::vector<std::string> fields;
  for (std::size_t at = 0, end; (end = received.find('\0', at)) != std::string::npos;
       at = end + 1) {
    fields.push_back(received.substr(at, end - at));
  }
  std::string name;
  // Every target the link was given: a re-point that we did not live to finish leaves either.
  std::vector<std::string> targets;
  pid_t group = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "link" && i + 2 < fields.size()) {
      name = fields[i + 1];
      targets.push_back(fields[i + 2]);
      i += 2;
    } else if (fields[i] == "group" && i + 1 < fields.size()) {
      group = static_cast<pid_t>(std::atol(fields[i + 1].c_str()));
      i += 1;
    } else if (fields[i] == "ended") {
      group = 0;
    }
  }
  if (!name.empty() && folder.Valid()) RemoveIfOurs(folder.Get(), name, targets);
  if (group > 0) EndProcessGroup(group);
  ::_exit(0);
}

// Sends one message to the cleanup process; false with errno when it cannot. One that has gone is
// no signal's cause (a pipe's SIGPIPE would end us): it is noted, and the run goes on. With `fd`, a
// copy of that descriptor goes with it.
bool Tell(LinkCleanup& cleanup, const std::string& message, int fd = -1) {
  if (cleanup.pipe < 0) return false;
  iovec data{const_cast<char*>(message.data()), message.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr sent{};
  sent.msg_iov = &data;
  sent.msg_iovlen = 1;
  if (fd >= 0) {
    sent.msg_control = control;
    sent.msg_controllen = sizeof control;
    cmsghdr* part = CMSG_FIRSTHDR(&sent);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &fd, sizeof fd);
  }
  if (::sendmsg(cleanup.pipe, &sent, MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
    return true;
  }
  if (errno == EPIPE || errno == ECONNRESET) cleanup.lost = true;
  return false;
}

}  // namespace

bool StartLinkCleanup(LinkCleanup& cleanup, std::string& error) {
  // A socket pair, not a pipe: a message to a cleanup process that has gone fails, with no SIGPIPE.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("cannot make a socket pair: ") + std::strerror(errno);
    return false;
  }
  PipeEnds ends;
  ends.read.Reset(pair[0]);
  ends.write.Reset(pair[1]);
  ChildPlan plan;
  // Our own session: a Ctrl-C or hang-up meant for the run does not reach the cleanup process.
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
  plan.inChild = [pipe = ends.read.Get()] { CleanUpAfterUs(pipe); };
  const ChildStart start = StartChild(plan);
  if (start.failure != ChildFailure::kNone) {
    error = DescribeStartFailure(start);
    return false;
  }
  cleanup.pipe = ends.write.Release();
  cleanup.process = start.pid;
  return true;
}

bool MakeRunLink(LinkCleanup& cleanup, const std::string& path, const std::string& target,
                 std::string& error) {
  // One walk finds the folder, every link on the way looked at as --log's are; the link is
  // made, re-pointed and removed in the folder found, whatever becomes of the path's parts.
  Walk walk = WalkTo(path, false);
  if (walk.refused) {
    error = WillNotFollow(path);
    return false;
  }
  if (walk.code != 0) {
    error = "cannot make the link " + path + ": " + std::strerror(walk.code);
    return false;
  }
  // Tell the cleanup process first: a link made and then left by our death is still removed. One
  // already gone is as one lost later: the link is made, and removed by us alone.
  if (!Tell(cleanup, std::string("link") + '\0' + walk.last + '\0' + target + '\0',
            walk.folder.Get()) &&
      !cleanup.lost) {
    error = std::string("cannot reach the link's cleanup process: ") + std::strerror(errno);
    return false;
  }
  // symlinkat() never replaces: a name that exists, a user's file included, is refused.
  if (::symlinkat(target.c_str(), walk.folder.Get(), walk.last.c_str()) != 0) {
    error = "cannot make the link " + path + ": " + std::strerror(errno);
    // The cleanup process must not remove what we did not make.
    RemoveRunLink(cleanup);
    return false;
  }
  cleanup.path = path;
  cleanup.folder = std::move(walk.folder);
  cleanup.name = std::move(walk.last);
  cleanup.target = target;
  return true;
}

bool RepointRunLink(LinkCleanup& cleanup, const std::string& target, std::string& error) {
  if (cleanup.path.empty()) return true;
  // Without its cleanup process, the link is still re-pointed: only a death of ours would leave it.
  Tell(cleanup, std::string("link") + '\0' + cleanup.name + '\0' + target + '\0');
  // The new link is made under a name nobody can take first (in a folder anyone may write to,
  // a fixed one could be), again under another should one be taken all the same.
  std::string fresh;
  int made = -1;
  for (int tries = 0; tries < 16; ++tries) {
    fresh = cleanup.name + ".new-" + UnguessableSuffix();
    made = ::symlinkat(target.c_str(), cleanup.folder.Get(), fresh.c_str());
    if (made == 0 || errno != EEXIST) break;
  }
  if (made != 0 || ::renameat(cleanup.folder.Get(), fresh.c_str(), cleanup.folder.Get(),
                              cleanup.name.c_str()) != 0) {
    error = "cannot point the link " + cleanup.path + " at " + target + ": " +
            std::strerror(errno) + "; the link is removed";
    if (made == 0) ::unlinkat(cleanup.folder.Get(), fresh.c_str(), 0);
    RemoveIfOurs(cleanup.folder.Get(), cleanup.name, {cleanup.target});
    return false;
  }
  cleanup.target = target;
  return true;
}

void RemoveRunLink(LinkCleanup& cleanup) {
  // Ourselves, not only through the cleanup process, which may have gone.
  if (!cleanup.path.empty()) RemoveIfOurs(cleanup.folder.Get(), cleanup.name, {cleanup.target});
  const bool stopped = cleanup.pipe >= 0 && cleanup.path.empty();
  if (cleanup.pipe >= 0) {
    if (stopped) {
      // Nothing of ours to remove: stop the cleanup process before it could act.
      ::kill(static_cast<pid_t>(cleanup.process), SIGKILL);
    }
    ::close(cleanup.pipe);
    cleanup.pipe = -1;
  }
  if (cleanup.process > 0) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(cleanup.process), &status, 0) < 0 && errno == EINTR) {
    }
    // Killed by another since our last message to it, which it may still have taken.
    if (!stopped && WIFSIGNALED(status)) cleanup.lost = true;
    cleanup.process = -1;
  }
  cleanup.path.clear();
  cleanup.folder.Reset();
  cleanup.name.clear();
  cleanup.target.clear();
}

void CleanUpCommandGroup(LinkCleanup& cleanup, long group) {
  // A send of a few bytes to a socket: safe where the command was just forked, and never waits.
  Tell(cleanup, std::string("group") + '\0' + std::to_string(group) + '\0');
}

void ForgetCommandGroup(LinkCleanup& cleanup) {
  Tell(cleanup, std::string("ended") + '\0');
}
