#include "tools/gatewaysim-run/files/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

namespace {

// As the kernel's own resolution allows.
constexpr int kMostLinks = 40;

// /proc's links (/proc/self, /proc/self/fd/1, which /dev/stdout names) are no paths to follow
// part by part: a descriptor's says "pipe:[1234]". They lead to what the process itself has
// open, nothing another user could plant, so the kernel follows them.
bool InProc(int folder) {
  constexpr long kProcMagic = 0x9fa0;
  struct statfs system {};
  return ::fstatfs(folder, &system) == 0 && static_cast<long>(system.f_type) == kProcMagic;
}

std::deque<std::string> PartsOf(const std::string& path) {
  std::deque<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

UniqueFd OpenFolder(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// What is left of a walk: the parts still to take, a followed link's in front.
struct Remaining {
  std::deque<std::string> parts;
  int links = 0;  // followed so far
  bool followLast = true;
};

enum class Step { kOn, kDone };

Step Finished(Walk& walk, std::string& part) {
  walk.last = std::move(part);
  return Step::kDone;
}

Step IntoProc(Walk& walk, std::string& part, const Remaining& left) {
  if (left.parts.empty()) {
    walk.kernelFollows = true;
    return Finished(walk, part);
  }
  walk.folder =
      UniqueFd(::openat(walk.folder.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return Step::kOn;
}

// Puts what the link names in front of what is left, unless it is to be refused.
Step FollowLink(Walk& walk, const std::string& part, const struct stat& found, Remaining& left) {
  uid_t owner = 0;
  if (OpenToAll(walk.folder.Get(), owner) && found.st_uid != ::geteuid() && found.st_uid != owner) {
    walk.refused = true;
    return Step::kDone;
  }
  char target[4096];
  const ssize_t length = ::readlinkat(walk.folder.Get(), part.c_str(), target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof target ||
      ++left.links > kMostLinks) {
    walk.code = length < 0 ? errno : ELOOP;
    return Step::kDone;
  }
  const std::string followed(target, static_cast<std::size_t>(length));
  std::deque<std::string> more = PartsOf(followed);
  left.parts.insert(left.parts.begin(), more.begin(), more.end());
  if (followed.starts_with('/')) walk.folder = OpenFolder(AT_FDCWD, "/");
  if (left.parts.empty()) left.parts.push_back(".");
  return Step::kOn;
}

Step TakePart(Walk& walk, Remaining& left) {
  std::string part = std::move(left.parts.front());
  left.parts.pop_front();
  // A name we are to make there, a link of ours, is never followed: what is there is refused.
  if (!left.followLast && left.parts.empty()) return Finished(walk, part);
  struct stat found {};
  const bool isLink =
      ::fstatat(walk.folder.Get(), part.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(found.st_mode);
  if (isLink && InProc(walk.folder.Get())) return IntoProc(walk, part, left);
  if (isLink) return FollowLink(walk, part, found, left);
  if (left.parts.empty()) return Finished(walk, part);
  walk.folder = OpenFolder(walk.folder.Get(), part.c_str());
  return Step::kOn;
}

}  // namespace

// Another user's link in a folder open to all could otherwise have us write where they choose,
// through any part of the path.
Walk WalkTo(const std::string& path, bool followLast) {
  Walk walk;
  Remaining left{PartsOf(path), 0, followLast};
  walk.folder = OpenFolder(AT_FDCWD, path.starts_with('/') ? "/" : ".");
  while (walk.folder.Valid() && !left.parts.empty()) {
    if (TakePart(walk, left) == Step::kDone) return walk;
  }
  if (!walk.folder.Valid()) walk.code = errno;
  // A path that ends in a folder: its last part is the folder itself.
  if (walk.code == 0 && walk.last.empty()) walk.last.assign(1, '.');
  return walk;
}

bool OpenToAll(int folder, uid_t& owner) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) return false;
  owner = status.st_uid;
  return (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
}

std::string WillNotFollow(const std::string& path) {
  return "will not follow " + path + ": a link of another user's in a folder anyone may write to";
}
