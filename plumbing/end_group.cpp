#include "plumbing/end_group.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

// Waits for the group's members that are our children and have ended; whether any of the
// group is left.
bool GroupLeft(pid_t group) {
  while (::waitpid(-group, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-group, 0) == 0 || errno == EPERM;
}

}  // namespace

void EndProcessGroup(pid_t group, std::chrono::milliseconds grace) {
  if (group <= 0 || !GroupLeft(group)) return;
  ::kill(-group, SIGTERM);
  ::kill(-group, SIGCONT);
  // Nothing tells when the last of a group has gone, least of all of processes that are not
  // our children: it is looked at after rests that start short and grow.
  const auto end = std::chrono::steady_clock::now() + grace;
  auto rest = std::chrono::microseconds(200);
  while (GroupLeft(group) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(rest);
    rest = std::min<std::chrono::microseconds>(rest * 2, std::chrono::milliseconds(50));
  }
  ::kill(-group, SIGKILL);
  // Killed, our children in it are waited for, so that none is left a zombie.
  for (;;) {
    if (::waitpid(-group, nullptr, 0) > 0) continue;
    if (errno != EINTR) break;
  }
}
