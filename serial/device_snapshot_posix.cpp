#include "serial/device_snapshot_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <thread>

namespace {

// devpts, where pseudo-terminals live (linux/magic.h).
constexpr long kDevptsMagic = 0x1cd1;

// As many links as the kernel itself follows before it gives up (ELOOP).
constexpr int kMostLinks = 40;

std::int64_t Nanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1000000000 + nanoseconds;
}

NodeMark MarkOf(const struct stat& node) {
  return {static_cast<std::uint64_t>(node.st_ino), 0, static_cast<std::uint32_t>(node.st_uid)};
}

// A pseudo-terminal's mark, with when it was made, at the latest. devpts keeps no birth time,
// but it sets every time at birth, and each moves only forwards afterwards: reads move the
// access time, writes the modification time, chmod and chown the change time.
NodeMark PseudoTerminalMarkOf(const struct stat& node) {
  NodeMark mark = MarkOf(node);
  mark.made = std::min({Nanoseconds(node.st_atim.tv_sec, node.st_atim.tv_nsec),
                        Nanoseconds(node.st_mtim.tv_sec, node.st_mtim.tv_nsec),
                        Nanoseconds(node.st_ctim.tv_sec, node.st_ctim.tv_nsec)});
  return mark;
}

// /dev/ptmx (and devpts' own ptmx): opening it makes a new pair, never a line of anyone's.
bool IsPseudoTerminalMultiplexer(dev_t device) {
  return major(device) == 5 && minor(device) == 2;
}

// A link's mark, with when it was made.
NodeMark LinkMarkOf(const std::string& path, const struct stat& node) {
  NodeMark mark = MarkOf(node);
  mark.made = Nanoseconds(node.st_ctim.tv_sec, node.st_ctim.tv_nsec);
  struct statx born {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) == 0 &&
      (born.stx_mask & STATX_BTIME) != 0) {
    mark.made = Nanoseconds(born.stx_btime.tv_sec, born.stx_btime.tv_nsec);
  }
  return mark;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One part of a path still to follow, and where it came from: the index in the links met of
// the link whose target it is part of, or -1 for the name itself.
struct PathPart {
  std::string name;
  int from = -1;
};

// The parts of a path, in order; empty ones and "." left out.
void PushParts(const std::string& path, int from, std::deque<PathPart>& parts) {
  std::deque<PathPart> these;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") these.push_back({part, from});
    at = slash + 1;
  }
  parts.insert(parts.begin(), these.begin(), these.end());
}

// A name being followed: the parts still to follow, the folder reached, and what was met.
struct Walk {
  std::deque<PathPart> parts;
  // Made of parts that are no links, so a ".." is the folder above it.
  std::string at;
  // Where the last part taken came from: the device's own name, once every part is taken.
  int namer = -1;
  int links = 0;
  NameLook look;
};

// Follows the link met at `path`: 0, or why it cannot be followed.
int FollowLink(Walk& walk, const std::string& path, const struct stat& node) {
  if (++walk.links > kMostLinks) return ELOOP;
  char target[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return ENOENT;
  walk.look.seen.links.push_back(LinkMarkOf(path, node));
  walk.look.paths.push_back(path);
  const std::string leads(target, static_cast<std::size_t>(length));
  if (leads[0] == '/') walk.at = "";
  PushParts(leads, static_cast<int>(walk.look.seen.links.size()) - 1, walk.parts);
  return 0;
}

// Takes the next part of the name: 0, or the errno that ends the walk at `path`.
int TakeNextPart(Walk& walk, std::string& path) {
  const PathPart part = walk.parts.front();
  walk.parts.pop_front();
  if (part.name == "..") {
    walk.at = FolderOf(walk.at.empty() ? "/" : walk.at) == "/" ? "" : FolderOf(walk.at);
    return 0;
  }
  path = walk.at + "/" + part.name;
  struct stat node {};
  if (::lstat(path.c_str(), &node) != 0) return errno;
  if (S_ISLNK(node.st_mode)) return FollowLink(walk, path, node);
  if (!walk.parts.empty() && !S_ISDIR(node.st_mode)) return ENOTDIR;
  walk.at = path;
  walk.namer = part.from;
  return 0;
}

// The device at the walk's end, looked at, never opened: opening a FIFO would release its
// waiting writer, opening the multiplexer would make a pair, and opening anything else is no
// business of a serial port's.
void LookAtDevice(Walk& walk) {
  NameLook& look = walk.look;
  const std::string device = walk.at.empty() ? "/" : walk.at;
  struct stat node {};
  if (::lstat(device.c_str(), &node) != 0) look.why = errno;
  look.paths.push_back(device);
  if (look.why != 0) return;
  if (!S_ISCHR(node.st_mode) || IsPseudoTerminalMultiplexer(node.st_rdev)) {
    look.why = S_ISDIR(node.st_mode) ? EISDIR : ENOTTY;
    return;
  }
  DeviceSnapshot& seen = look.seen;
  seen.present = true;
  seen.linksPastNamer = walk.namer < 0
                            ? seen.links.size()
                            : seen.links.size() - 1 - static_cast<std::size_t>(walk.namer);
  seen.device = static_cast<std::uint64_t>(node.st_rdev);
  seen.reusedNumber = IsPseudoTerminal(node.st_rdev);
  seen.node = seen.reusedNumber ? PseudoTerminalMarkOf(node) : MarkOf(node);
}

// Whether `event` is about one of the names `watch` follows; one made is remembered.
bool IsAboutOurs(NameWatch& watch, const inotify_event& event) {
  bool ours = false;
  for (const auto& [wd, folder] : watch.folders) {
    if (wd != event.wd || event.len == 0) continue;
    const std::string path = (folder == "/" ? "" : folder) + "/" + event.name;
    if (watch.names.count(path) == 0) continue;
    ours = true;
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) watch.made.insert(path);
  }
  return ours;
}

}  // namespace

// The name is followed one part at a time, as the kernel follows it, so that every link met is
// seen, a link to a folder as much as the link at the end: each is part of what the name
// stands for, and each could have been put there by someone else.
NameLook LookAt(const std::string& name) {
  Walk walk;
  PushParts(name, -1, walk.parts);
  if (name.empty() || name[0] != '/') {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr) {
      walk.look.why = errno;
      return walk.look;
    }
    PushParts(here, -1, walk.parts);
  }
  while (!walk.parts.empty()) {
    std::string path;
    if (const int why = TakeNextPart(walk, path); why != 0) {
      walk.look.why = why;
      walk.look.paths.push_back(path);
      return walk.look;
    }
  }
  LookAtDevice(walk);
  return walk.look;
}

// Linux numbers pseudo-terminal slaves from major 136 on (UNIX98_PTY_SLAVE_MAJOR, 8 majors).
bool IsPseudoTerminal(dev_t device) {
  return major(device) >= 136 && major(device) < 144;
}

bool IsWhatWasSeen(const struct stat& opened, const DeviceSnapshot& seen) {
  return S_ISCHR(opened.st_mode) && static_cast<std::uint64_t>(opened.st_rdev) == seen.device &&
         static_cast<std::uint64_t>(opened.st_ino) == seen.node.inode &&
         static_cast<std::uint32_t>(opened.st_uid) == seen.node.owner;
}

NameWatch::NameWatch() : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

NameWatch::~NameWatch() {
  Close();
}

void NameWatch::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void NameWatch::Follow(const std::vector<std::string>& paths) {
  if (fd < 0) return;
  // A link made, renamed into place, removed or changed, or a device node appearing (an
  // adapter plugged back in).
  constexpr std::uint32_t kChanges =
      IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_ONLYDIR;
  for (const std::string& path : paths) {
    if (!names.insert(path).second) continue;
    const std::string folder = FolderOf(path);
    // Nothing made in devpts brings a line back: a pseudo-terminal that appears there under the
    // lost one's name is another pair with its number (DecideReconnect), and the folder changes
    // with every terminal opened anywhere on the machine. Only links made anew can.
    struct statfs filesystem {};
    if (::statfs(folder.c_str(), &filesystem) == 0 && filesystem.f_type == kDevptsMagic) continue;
    const int wd = ::inotify_add_watch(fd, folder.c_str(), kChanges);
    if (wd >= 0) folders.emplace_back(wd, folder);
  }
}

void NameWatch::Rest(std::chrono::milliseconds interval) {
  if (fd < 0) {
    std::this_thread::sleep_for(interval);
    return;
  }
  // A watched folder that is busy with other names (a shared /tmp, a /dev with hotplug) is
  // left to gather its changes for the whole interval: one wake-up an interval, whatever
  // happens there, and a change of ours is then seen at the interval's end. A quiet one is
  // waited on, and a change of ours is seen the moment it is made.
  if (busy) {
    std::this_thread::sleep_for(interval);
  } else {
    pollfd changed{fd, POLLIN, 0};
    ::poll(&changed, 1, static_cast<int>(interval.count()));
  }
  bool ours = false;
  bool others = false;
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = ::read(fd, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const bool mine = IsAboutOurs(*this, *event);
      // An overflow may have lost one of ours.
      ours = ours || mine || (event->mask & IN_Q_OVERFLOW) != 0;
      others = others || !mine;
    }
  }
  busy = others && !ours;
}

bool NameWatch::SawMade(const std::vector<std::string>& paths) const {
  for (const std::string& path : paths) {
    if (made.count(path) != 0) return true;
  }
  return false;
}
