#include "tools/gatewaysim-run/output_file.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "plumbing/unique_fd.h"
#include "tools/gatewaysim-run/path_walk.h"

namespace {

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

}  // namespace

int OpenOutputFile(const std::string& path, int access, const std::string& what,
                   std::string& error) {
  const std::string refusal = WillNotFollow(path);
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
    UniqueFd fd(::openat(
        walk.folder.Get(), walk.last.c_str(),
        access | O_CREAT | O_CLOEXEC | O_NONBLOCK | (walk.kernelFollows ? 0 : O_NOFOLLOW), 0644));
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

std::string SameFileTwice(std::span<const OpenedOutput> outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const OpenedOutput& one = outputs[i];
      const OpenedOutput& other = outputs[j];
      struct stat a {};
      struct stat b {};
      if (one.fd < 0 || other.fd < 0 || ::fstat(one.fd, &a) != 0 || ::fstat(other.fd, &b) != 0 ||
          a.st_dev != b.st_dev || a.st_ino != b.st_ino ||
          !(S_ISREG(a.st_mode) || S_ISFIFO(a.st_mode))) {
        continue;
      }
      const pid_t self = ::getpid();
      const bool shared = ::syscall(SYS_kcmp, self, self, KCMP_FILE, one.fd, other.fd) == 0;
      if (shared && one.text && other.text) continue;
      return std::string(one.option) + " " + *one.path + " and " + other.option + " " +
             *other.path + " are the same file: give each its own";
    }
  }
  return "";
}
