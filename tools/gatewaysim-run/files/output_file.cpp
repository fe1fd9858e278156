#include "tools/gatewaysim-run/files/output_file.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/gatewaysim-run/files/path_walk.h"

namespace {

// Whether `file`, found in `folder`, is a file another user could have put there for us to
// empty or fill: in a folder open to all, one of another user's (the folder owner's aside), of
// whatever type (a FIFO of theirs would read what we write), or a second name of a regular file
// (a hard link to one of ours elsewhere), as the protected-regular, protected-fifos and
// protected-hardlinks rules would have it, whatever their sysctls say.
bool Planted(int folder, const struct stat& status) {
  uid_t owner = 0;
  if (!OpenToAll(folder, owner)) return false;
  if (status.st_uid != ::geteuid() && status.st_uid != owner) return true;
  return S_ISREG(status.st_mode) && status.st_nlink > 1;
}

// Looked at before the open, which a FIFO's reader would already see, and again after it, on
// what was opened.
bool PlantedBeforeOpen(int folder, const std::string& name) {
  struct stat status {};
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISLNK(status.st_mode) && Planted(folder, status);
}

bool PlantedInAFolderOpenToAll(int folder, int file) {
  struct stat status {};
  return ::fstat(file, &status) == 0 && Planted(folder, status);
}

// The descriptor that a /proc link at the walk's end names (/dev/stdout is /proc/self/fd/1),
// or -1. Opened anew, a file there would get an offset of its own and be emptied: what the
// command writes to the same standard output would then overwrite the log, and the log it. A
// copy of the descriptor shares the offset, as a shell's 2>&1 does.
// A thread's own folder of descriptors (/proc/thread-self/fd, /proc/self/task/T/fd) lists the
// same ones under another name.
int DescriptorNamed(int folder, const std::string& last) {
  struct stat found {};
  if (::fstat(folder, &found) != 0) return -1;
  const auto isFound = [&found](const char* ours) {
    struct stat status {};
    return ::stat(ours, &status) == 0 && status.st_dev == found.st_dev &&
           status.st_ino == found.st_ino;
  };
  if (!isFound("/proc/self/fd") && !isFound("/proc/thread-self/fd")) return -1;
  if (last.empty() || last.size() > 9 || last.find_first_not_of("0123456789") != last.npos) {
    return -1;
  }
  return std::stoi(last);
}

bool IsPipeOrSocket(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// A write of nothing asks a destination whether it can be written, and changes nothing: except
// on a socket, where it may send an empty datagram.
bool WritesNothing(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) return true;
  return ::write(fd, "", 0) == 0;
}

// A pipe or socket whose reader has gone reads as an error to poll; a write of nothing to it
// succeeds all the same.
bool NobodyReads(int fd) {
  if (!IsPipeOrSocket(fd)) return false;
  pollfd out{fd, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// The rules every destination passes, however it was reached.
bool Writable(const Output& output, int fd, std::string& error) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    error = "will not write to " + output.path + ": it is open for reading only";
    return false;
  }
  if (NobodyReads(fd)) {
    error = output.path + " is a FIFO that nobody reads: start its reader first";
    return false;
  }
  // What a device cannot take shows at once (/dev/full: no space left), before the run starts.
  if (!WritesNothing(fd)) {
    error = "cannot write " + output.what + " " + output.path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool CopyOfCallers(Output& output, int fd, const CallerDescriptors* given, std::string& error) {
  if (given != nullptr && !GivenByCaller(*given, fd)) {
    error = "will not write to " + output.path + ": descriptor " + std::to_string(fd) +
            " is not one gatewaysim-run was given";
    return false;
  }
  output.fd.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!output.fd.Valid()) {
    error = "cannot open " + output.what + " " + output.path + ": " + std::strerror(errno);
    return false;
  }
  output.callers = true;
  output.copied = fd;
  return Writable(output, output.fd.Get(), error);
}

}  // namespace

bool LookAtOutput(Output& output, const CallerDescriptors& given, std::string& error) {
  // The wire log's "-" is standard error, whatever the caller made of it (one left closed is
  // /dev/null by now).
  if (output.path == "-") return CopyOfCallers(output, STDERR_FILENO, nullptr, error);
  const std::string cannot = "cannot open " + output.what + " " + output.path + ": ";
  // A name made a link between the look and the open is looked at again, a few times.
  for (int tries = 0; tries < 8; ++tries) {
    Walk walk = WalkTo(output.path);
    if (walk.refused) {
      error = WillNotFollow(output.path);
      return false;
    }
    if (walk.code != 0) {
      error = cannot + std::strerror(walk.code);
      return false;
    }
    // Whether or not we have such a descriptor: one we have is ours, not the caller's.
    if (const int fd = DescriptorNamed(walk.folder.Get(), walk.last); fd >= 0) {
      return CopyOfCallers(output, fd, &given, error);
    }
    const std::string planted = "will not write to " + output.path +
                                ": another user's file, or another name of a file, in a folder "
                                "anyone may write to";
    if (!walk.kernelFollows && PlantedBeforeOpen(walk.folder.Get(), walk.last)) {
      error = planted;
      return false;
    }
    // Not blocking: a FIFO that nobody reads yet is refused at once instead of waiting for one.
    // Not made, nor emptied: that waits until every output has been looked at.
    output.fd.Reset(::openat(
        walk.folder.Get(), walk.last.c_str(),
        O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (walk.kernelFollows ? 0 : O_NOFOLLOW)));
    if (output.fd.Valid()) {
      if (PlantedInAFolderOpenToAll(walk.folder.Get(), output.fd.Get())) {
        error = planted;
        return false;
      }
      return Writable(output, output.fd.Get(), error);
    }
    if (errno == ENOENT && !walk.kernelFollows) {
      output.folder = std::move(walk.folder);
      output.name = std::move(walk.last);
      return true;
    }
    if (errno == ELOOP) continue;
    error = errno == ENXIO ? output.path + " is a FIFO that nobody reads: start its reader first"
                           : cannot + std::strerror(errno);
    return false;
  }
  error = cannot + std::strerror(ELOOP);
  return false;
}

int TakeOutput(Output& output, std::string& error) {
  const std::string cannot = "cannot open " + output.what + " " + output.path + ": ";
  if (output.callers) return output.fd.Release();
  if (!output.fd.Valid()) {
    // Made only now, and only if still nothing is there: what came meanwhile is not ours.
    const int access = output.readBack ? O_RDWR : O_WRONLY;
    UniqueFd made(::openat(output.folder.Get(), output.name.c_str(),
                           access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!made.Valid()) error = cannot + std::strerror(errno);
    return made.Release();
  }
  struct stat opened {};
  if (::fstat(output.fd.Get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
    if (::ftruncate(output.fd.Get(), 0) != 0) {
      error = cannot + std::strerror(errno);
      return -1;
    }
    // The same file, to be read as well where it may be: a file of ours we can write but not
    // read is still written.
    if (output.readBack) {
      const std::string self = "/proc/self/fd/" + std::to_string(output.fd.Get());
      if (const int both = ::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); both >= 0) {
        output.fd.Reset(both);
      }
    }
  }
  ::fcntl(output.fd.Get(), F_SETFL, ::fcntl(output.fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return output.fd.Release();
}

bool SameFile(const Output& a, const Output& b, bool& shared) {
  shared = false;
  if (!a.fd.Valid() || !b.fd.Valid()) {
    // Two names of one file that is not there yet: the same name in the same folder.
    struct stat one {};
    struct stat other {};
    return !a.fd.Valid() && !b.fd.Valid() && a.name == b.name &&
           ::fstat(a.folder.Get(), &one) == 0 && ::fstat(b.folder.Get(), &other) == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
  }
  struct stat one {};
  struct stat other {};
  if (::fstat(a.fd.Get(), &one) != 0 || ::fstat(b.fd.Get(), &other) != 0 ||
      one.st_dev != other.st_dev || one.st_ino != other.st_ino) {
    return false;
  }
  const pid_t self = ::getpid();
  shared = ::syscall(SYS_kcmp, self, self, KCMP_FILE, a.fd.Get(), b.fd.Get()) == 0;
  return true;
}

std::string SameFileTwice(std::span<const Output* const> outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const Output& one = *outputs[i];
      const Output& other = *outputs[j];
      bool shared = false;
      if (!SameFile(one, other, shared)) continue;
      // A terminal or a device is no file to cut into: what each writes to it follows in turn.
      struct stat status {};
      if (one.fd.Valid() && ::fstat(one.fd.Get(), &status) == 0 && !S_ISREG(status.st_mode) &&
          !S_ISFIFO(status.st_mode) && one.mayShare && other.mayShare) {
        continue;
      }
      if (shared && one.mayShare && other.mayShare) continue;
      return std::string(one.option) + " " + one.path + " and " + other.option + " " + other.path +
             " are the same file: give each its own";
    }
  }
  return "";
}

std::string WhyNotWritable(int fd) {
  if (NobodyReads(fd)) return "nobody reads it any more";
  if (!WritesNothing(fd)) return std::strerror(errno);
  return "";
}
