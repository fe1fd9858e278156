#include "tools/gatewaysim-run/line/exclusive_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tools/gatewaysim-run/line/line_holders.h"

namespace {

constexpr std::uint32_t kCloses = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

bool Exclusive(int line) {
  int exclusive = 0;
  return ::ioctl(line, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// A close of the line: true when it left the flag set and nobody else holding the line, and the
// flag was cleared. Events lost to a full queue may have held a close: then the line is looked at
// all the same. The look at the other programs is made with no lock held, so that a hang-up on
// the relay's thread meanwhile never waits for it; the line may then be another by the time it
// ends, and is let be.
bool Heard(ExclusiveWatch& watch, const inotify_event& event) {
  int watched = -1;
  std::string device;
  {
    const std::lock_guard lock(watch.mutex);
    watched = watch.watch;
    if ((event.wd != watched && (event.mask & IN_Q_OVERFLOW) == 0) || !watch.line.Valid() ||
        !Exclusive(watch.line.Get())) {
      return false;
    }
    device = watch.device;
  }
  if (HeldByAnotherProcess(device)) return false;
  const std::lock_guard lock(watch.mutex);
  return watch.watch == watched && watch.line.Valid() && ::ioctl(watch.line.Get(), TIOCNXCL) == 0;
}

// Takes what the queue holds; false when it holds nothing more, or cannot be read.
bool TakeEvents(ExclusiveWatch& watch) {
  // Aligned for the events it holds; a few dozen of them.
  alignas(inotify_event) char buffer[4096];
  ssize_t got = -1;
  do {
    got = ::read(watch.events.Get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
    inotify_event event{};
    std::memcpy(&event, buffer + at, sizeof event);
    at += static_cast<ssize_t>(sizeof event + event.len);
    // Said with no lock held: the one who hears it may record it at leisure.
    if (Heard(watch, event) && watch.cleared) watch.cleared();
  }
  return true;
}

void Watch(ExclusiveWatch& watch) {
  for (;;) {
    pollfd ready[2] = {{watch.events.Get(), POLLIN, 0}, {watch.stop.read.Get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
    if (ready[1].revents != 0) {
      // A host that closed the line just before the run ended is still heard: its close is
      // queued by the time its end is known.
      while (TakeEvents(watch)) {
      }
      return;
    }
    if (ready[0].revents != 0) TakeEvents(watch);
  }
}

// With `watch.mutex` held.
void Forget(ExclusiveWatch& watch) {
  if (watch.watch >= 0) ::inotify_rm_watch(watch.events.Get(), watch.watch);
  watch.watch = -1;
  watch.line.Reset();
  watch.device.clear();
}

}  // namespace

bool StartExclusiveWatch(ExclusiveWatch& watch, std::function<void()> cleared, std::string& error) {
  watch.events.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.events.Valid() || !OpenPipe(watch.stop, O_CLOEXEC | O_NONBLOCK)) {
    error = std::string("cannot watch the host's line: ") + std::strerror(errno);
    watch.events.Reset();
    return false;
  }
  watch.cleared = std::move(cleared);
  watch.thread = std::thread(Watch, std::ref(watch));
  return true;
}

bool WatchLine(ExclusiveWatch& watch, const std::string& device, int held) {
  const std::lock_guard lock(watch.mutex);
  Forget(watch);
  if (!watch.events.Valid()) {
    errno = EBADF;
    return false;
  }
  UniqueFd line(::fcntl(held, F_DUPFD_CLOEXEC, 0));
  if (!line.Valid()) return false;
  // Last closes only: what passes on the line is no concern of the watch's.
  const int added = ::inotify_add_watch(watch.events.Get(), device.c_str(), kCloses);
  if (added < 0) return false;
  watch.watch = added;
  watch.line = std::move(line);
  watch.device = device;
  return true;
}

void UnwatchLine(ExclusiveWatch& watch) {
  const std::lock_guard lock(watch.mutex);
  Forget(watch);
}

void StopExclusiveWatch(ExclusiveWatch& watch) {
  if (watch.thread.joinable()) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t ignored = ::write(watch.stop.write.Get(), &byte, 1);
    watch.thread.join();
  }
  UnwatchLine(watch);
  watch.events.Reset();
}
