#include "tools/gatewaysim-run/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "plumbing/unique_fd.h"

namespace {

// As the kernel's own resolution allows.
constexpr int kMostLinks = 40;

// Why a walk stopped short: a link refused, or a system call's errno.
struct Walk {
  UniqueFd folder;   // the folder the last part is in
  std::string last;  // the last part, no link that we were to follow
  bool refused = false;
  int code = 0;
  bool kernelFollows = false;  // the last part is a link of /proc's, opened as the kernel does
};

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

// Whether `folder` is one anyone may write to and only owners may remove from (/tmp), with its
// owner in `owner`.
bool OpenToAll(int folder, uid_t& owner) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) return false;
  owner = status.st_uid;
  return (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
}

// Whether `file`, found in `folder`, is a file another user could have put there for us to
// empty or fill: in a folder open to all, a file of another user's (the folder owner's aside),
// or a second name of a file (a hard link to one of ours elsewhere), as the protected-regular
// and protected-hardlinks rules would have it, whatever their sysctls say.
bool PlantedInAFolderOpenToAll(int folder, int file) {
  uid_t owner = 0;
  struct stat status {};
  if (!OpenToAll(folder, owner) || ::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  return status.st_nlink > 1 || (status.st_uid != ::geteuid() && status.st_uid != owner);
}

// The descriptor of ours that a /proc link at the walk's end names (/dev/stdout is
// /proc/self/fd/1), or -1. Opened anew, a file there would get an offset of its own and be
// emptied: what the command writes to the same standard output would then overwrite the log,
// and the log it. A copy of the descriptor shares the offset, as a shell's 2>&1 does.
int OwnDescriptorNamed(int folder, const std::string& last) {
  struct stat ours {};
  struct stat found {};
  if (::stat("/proc/self/fd", &ours) != 0 || ::fstat(folder, &found) != 0 ||
      ours.st_dev != found.st_dev || ours.st_ino != found.st_ino) {
    return -1;
  }
  if (last.empty() || last.size() > 9 || last.find_first_not_of("0123456789") != last.npos) {
    return -1;
  }
  return std::stoi(last);
}

UniqueFd OpenFolder(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Follows `path` part by part, every link on the way included, as the kernel would, except
// that a link in a folder open to all is followed only when it is ours or the folder owner's
// (the protected-symlinks rule, whatever its sysctl says): another user's could otherwise have
// us write where they choose, through any part of the path.
Walk WalkTo(const std::string& path) {
  Walk walk;
  std::deque<std::string> parts = PartsOf(path);
  walk.folder = OpenFolder(AT_FDCWD, path.starts_with('/') ? "/" : ".");
  int links = 0;
  while (walk.folder.Valid() && !parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    struct stat found {};
    const bool isLink = ::fstatat(walk.folder.Get(), part.c_str(), &found, AT_SYMLINK_NOFOLLOW) ==
                            0 &&
                        S_ISLNK(found.st_mode);
    if (isLink && InProc(walk.folder.Get())) {
      if (parts.empty()) {
        walk.last = std::move(part);
        walk.kernelFollows = true;
        return walk;
      }
      walk.folder =
          UniqueFd(::openat(walk.folder.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      continue;
    }
    if (isLink) {
      uid_t owner = 0;
      if (OpenToAll(walk.folder.Get(), owner) && found.st_uid != ::geteuid() &&
          found.st_uid != owner) {
        walk.refused = true;
        return walk;
      }
      char target[4096];
      const ssize_t length = ::readlinkat(walk.folder.Get(), part.c_str(), target, sizeof target);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof target || ++links > kMostLinks) {
        walk.code = length < 0 ? errno : ELOOP;
        return walk;
      }
      const std::string followed(target, static_cast<std::size_t>(length));
      std::deque<std::string> more = PartsOf(followed);
      parts.insert(parts.begin(), more.begin(), more.end());
      if (followed.starts_with('/')) walk.folder = OpenFolder(AT_FDCWD, "/");
      if (parts.empty()) parts.push_back(".");
      continue;
    }
    if (parts.empty()) {
      walk.last = std::move(part);
      return walk;
    }
    walk.folder = OpenFolder(walk.folder.Get(), part.c_str());
  }
  if (!walk.folder.Valid()) walk.code = errno;
  // A path that ends in a folder: its last part is the folder itself.
  if (walk.code == 0 && walk.last.empty()) walk.last.assign(1, '.');
  return walk;
}

}  // namespace

int OpenOutputFile(const std::string& path, int access, const std::string& what,
                   std::string& error) {
  const std::string refusal =
      "will not follow " + path + ": a link of another user's in a folder anyone may write to";
  const std::string cannot = "cannot open " + what + " " + path + ": ";
  // A name made a link between the look and the open is looked at again, a few times.
  for (int tries = 0; tries < 8; ++tries) {
    Walk walk = WalkTo(path);
    if (walk.refused) {
      error = refusal;
      return -1;
    }
    if (walk.code != 0) {
      error = cannot + std::strerror(walk.code);
      return -1;
    }
    if (walk.kernelFollows) {
      if (const int own = OwnDescriptorNamed(walk.folder.Get(), walk.last); own >= 0) {
        const int copy = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) error = cannot + std::strerror(errno);
        return copy;
      }
    }
    // Not blocking: a FIFO that nobody reads yet is refused at once instead of waiting for one.
    // Emptied only once looked at: what is there may not be ours to empty.
    UniqueFd fd(::openat(walk.folder.Get(), walk.last.c_str(),
                         access | O_CREAT | O_CLOEXEC | O_NONBLOCK |
                             (walk.kernelFollows ? 0 : O_NOFOLLOW),
                         0644));
    if (fd.Valid()) {
      if (PlantedInAFolderOpenToAll(walk.folder.Get(), fd.Get())) {
        error = "will not write to " + path +
                ": another user's file, or another name of a file, in a folder anyone may "
                "write to";
        return -1;
      }
      struct stat opened {};
      if (::fstat(fd.Get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
          ::ftruncate(fd.Get(), 0) != 0) {
        error = cannot + std::strerror(errno);
        return -1;
      }
      ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
      return fd.Release();
    }
    if (errno == ELOOP) continue;
    error = errno == ENXIO ? path + " is a FIFO that nobody reads: start its reader first"
                           : cannot + std::strerror(errno);
    return -1;
  }
  error = cannot + std::strerror(ELOOP);
  return -1;
}
