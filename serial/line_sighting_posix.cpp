#include "serial/line_sighting_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

namespace {

// As many links as the kernel itself follows before it gives up (ELOOP).
constexpr int kMostLinks = 40;

// Linux numbers pseudo-terminal slaves from major 136 on (UNIX98_PTY_SLAVE_MAJOR, 8 majors).
bool IsPseudoTerminal(dev_t device) {
  return major(device) >= 136 && major(device) < 144;
}

NodeMark MarkOf(const struct stat& node) {
  return {static_cast<std::uint64_t>(node.st_ino),
          static_cast<std::int64_t>(node.st_ctim.tv_sec) * 1000000000 + node.st_ctim.tv_nsec,
          static_cast<std::uint32_t>(node.st_uid)};
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the link at `path` leads, as a path: a relative target is relative to the link's folder.
bool Follow(const std::string& path, std::string& next) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
  next.assign(target, static_cast<std::size_t>(length));
  if (next[0] != '/') next = FolderOf(path) + "/" + next;
  return true;
}

// Every path on the way from `name` to where it leads, `name` first.
std::vector<std::string> Walk(const std::string& name) {
  std::vector<std::string> paths{name};
  struct stat node {};
  while (static_cast<int>(paths.size()) <= kMostLinks &&
         ::lstat(paths.back().c_str(), &node) == 0 && S_ISLNK(node.st_mode)) {
    std::string next;
    if (!Follow(paths.back(), next)) break;
    paths.push_back(next);
  }
  return paths;
}

}  // namespace

LineSighting LookAt(const std::string& name, int& why) {
  LineSighting seen;
  std::string path = name;
  for (int hops = 0; hops <= kMostLinks; ++hops) {
    struct stat node {};
    if (::lstat(path.c_str(), &node) != 0) {
      why = errno;
      return seen;
    }
    if (S_ISLNK(node.st_mode)) {
      seen.links.push_back(MarkOf(node));
      if (!Follow(path, path)) {
        why = ENOENT;
        return seen;
      }
      continue;
    }
    if (!S_ISCHR(node.st_mode)) {
      // Looked at, never opened: opening a FIFO would release its waiting writer, and opening
      // anything else is no business of a serial port's.
      why = S_ISDIR(node.st_mode) ? EISDIR : ENOTTY;
      return seen;
    }
    seen.present = true;
    seen.device = static_cast<std::uint64_t>(node.st_rdev);
    seen.reusedNumber = IsPseudoTerminal(node.st_rdev);
    seen.node = MarkOf(node);
    seen.node.changed = 0;  // a device's times move with its traffic: not part of what it is
    why = 0;
    return seen;
  }
  why = ELOOP;
  return seen;
}

bool IsWhatWasSeen(const struct stat& opened, const LineSighting& seen) {
  return S_ISCHR(opened.st_mode) && static_cast<std::uint64_t>(opened.st_rdev) == seen.device &&
         static_cast<std::uint64_t>(opened.st_ino) == seen.node.inode &&
         static_cast<std::uint32_t>(opened.st_uid) == seen.node.owner;
}

NameWatch::NameWatch(const std::string& name) {
  fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  // A link made, renamed into place or removed, or a device node appearing (an adapter plugged
  // back in), anywhere on the way.
  constexpr std::uint32_t kChanges = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
  for (const std::string& path : Walk(name)) {
    ::inotify_add_watch(fd, FolderOf(path).c_str(), kChanges | IN_ONLYDIR);
  }
}

NameWatch::~NameWatch() {
  if (fd >= 0) ::close(fd);
}

void NameWatch::Rest(std::chrono::milliseconds interval) const {
  if (fd < 0) {
    std::this_thread::sleep_for(interval);
    return;
  }
  pollfd changed{fd, POLLIN, 0};
  if (::poll(&changed, 1, static_cast<int>(interval.count())) <= 0) return;
  // What changed does not matter: the next look tells. Take the events so the next rest waits.
  alignas(inotify_event) char events[4096];
  while (::read(fd, events, sizeof events) > 0) {
  }
}
