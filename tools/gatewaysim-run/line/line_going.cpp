#include "tools/gatewaysim-run/line/line_going.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace {

UniqueFd WatchPath(const std::string& path) {
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Nothing is asked of the inode but its end: IN_IGNORED, which comes unasked once it goes,
  // is the one event it gives. Reads and writes on the line wake nobody.
  if (watch.Valid() && ::inotify_add_watch(watch.Get(), path.c_str(), IN_DELETE_SELF) < 0) {
    watch.Reset();
  }
  return watch;
}

}  // namespace

UniqueFd WatchTerminalGoing(int slave) {
  return WatchPath("/proc/self/fd/" + std::to_string(slave));
}

UniqueFd WatchDeviceGoing(const std::string& device) {
  return WatchPath(device);
}

bool TerminalGone(int watch) {
  alignas(inotify_event) char events[1024];
  bool gone = false;
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) != 0) gone = true;
    }
  }
  return gone;
}
