// The port's backend over POSIX termios: opening a line, closing it, and the two primitives
// its settings go through. Every code returned is the errno of the call that failed, captured
// before anything else (cleanup included) can overwrite it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "serial/device_snapshot_posix.h"
#include "serial/port_backend_posix.h"

namespace {

// A pseudo-terminal's master: opening /dev/ptmx makes a new pair whose other end nobody knows
// of, so a slip for a pair's name would wait there for ever. Only a master has a pair number.
bool IsPseudoTerminalMaster(int fd) {
  unsigned int number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

// Waits on the line's bytes and settings (PortBackend::events). Without a descriptor to spare,
// reads wait on bytes alone.
void WatchLine(PortBackend& backend) {
  backend.events = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wanted{};
  wanted.events = EPOLLIN | EPOLLOUT | EPOLLET;
  if (backend.events >= 0 && ::epoll_ctl(backend.events, EPOLL_CTL_ADD, backend.fd, &wanted) != 0) {
    ::close(backend.events);
    backend.events = -1;
  }
}

}  // namespace

// Opens the device that `seen` saw for this process alone, and gives it `wanted`: 0, or the
// error. The hold is an advisory lock, which the kernel drops however the process ends (SIGKILL
// included) and which binds root too; a held lock reads as busy. (TIOCEXCL would also stop
// programs that take no lock, but it is a flag on the tty that outlives the process while
// anyone holds the other end, and root ignores it.)
int OpenSeenDevice(PortBackend& backend, const std::string& path, const DeviceSnapshot& seen,
                   const LineSettings& wanted) {
  // First a handle on the inode alone (O_PATH opens no device, wakes no FIFO's writer), checked
  // to be the device seen; then that very inode opened through it, so that a name re-pointed
  // between the look and the open is never what gets opened.
  int probe = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) return errno;
  struct stat node {};
  if (::fstat(probe, &node) != 0 || !IsWhatWasSeen(node, seen)) {
    ::close(probe);
    // The name was pointed elsewhere between the look and the open.
    return EAGAIN;
  }
  // Non-blocking, so that a port waiting for carrier cannot hang open(), and so that every wait
  // is a poll that can end to look at the line (WriteSome).
  const std::string inode = "/proc/self/fd/" + std::to_string(probe);
  int fd = ::open(inode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == EMFILE)) {
    // No /proc here, or no descriptor to spare beside the handle: the name itself, with the
    // same check once it is open.
    ::close(probe);
    probe = -1;
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  int code = fd < 0 ? errno : 0;
  if (probe >= 0) ::close(probe);
  if (fd < 0) return code;
  if (::fstat(fd, &node) != 0) {
    code = errno;
  } else if (!IsWhatWasSeen(node, seen)) {
    code = EAGAIN;
  } else if (!::isatty(fd) || IsPseudoTerminalMaster(fd)) {
    code = ENOTTY;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    code = errno == EWOULDBLOCK ? EBUSY : errno;
  }
  if (code != 0) {
    ::close(fd);
    return code;
  }
  // Read before anything is changed, and in place before the line is changed, so that a signal
  // that ends the program while it opens the line (see RestoreOriginal) finds them.
  SettingsMemory& memory = backend.settings;
  int lines = 0;
  memory.original.hasModemLines = ::ioctl(fd, TIOCMGET, &lines) == 0;
  memory.restoreOriginal = ::tcgetattr(fd, &memory.original.terminal) == 0;
  memory.refusing = false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  backend.fd = fd;
  WatchLine(backend);
  // A line that will not take its settings is still opened: the steps that follow report it.
  Reapply(backend, wanted);
  return 0;
}

void ForgetLostNode(PortBackend& backend) {
  if (backend.lostNode >= 0) ::close(backend.lostNode);
  backend.lostNode = -1;
}

void DeletePortBackend(PortBackend* backend) {
  if (backend->events >= 0) ::close(backend->events);
  if (backend->fd >= 0) ::close(backend->fd);
  if (backend->lostNode >= 0) ::close(backend->lostNode);
  delete backend;
}

PortBackend* NewPortBackend() {
  return new PortBackend;
}

PortCodes PlatformCodes() {
  return {EBADF, EBUSY, EIO, EINVAL};
}

std::int32_t OpenByName(PortBackend& backend, const std::string& path, DeviceSnapshot& seen) {
  const NameLook look = LookAt(path);
  seen = look.seen;
  if (!seen.present) return look.why;
  return OpenSeenDevice(backend, path, seen, LineSettings{});
}

std::int32_t OpenPair(PortBackend& backend, std::string& otherEnd) {
  // Non-blocking, as every line of ours is.
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  const char* name = nullptr;
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || (name = ::ptsname(fd)) == nullptr) {
    const int code = errno;
    ::close(fd);
    return code;
  }
  otherEnd = name;
  backend.fd = fd;
  WatchLine(backend);
  // Our own pair had nothing before us, and is gone once we close it.
  backend.settings = SettingsMemory{};
  ::tcgetattr(fd, &backend.settings.original.terminal);
  return 0;
}

std::int32_t ClosePort(PortBackend& backend) {
  ForgetLostNode(backend);
  if (backend.events >= 0) ::close(backend.events);
  backend.events = -1;
  const int fd = backend.fd;
  backend.fd = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

void CloseHungUp(PortBackend& backend) {
  struct stat line {};
  const bool pair = ::fstat(backend.fd, &line) == 0 && IsPseudoTerminal(line.st_rdev);
  const std::string self = "/proc/self/fd/" + std::to_string(backend.fd);
  const int node = pair ? ::open(self.c_str(), O_PATH | O_CLOEXEC) : -1;
  ClosePort(backend);
  backend.lostNode = node;
}

void ForgetLine(PortBackend& backend) {
  ForgetLostNode(backend);
  backend.settings = SettingsMemory{};
}

std::int32_t RestoreOriginal(const PortBackend& backend) {
  if (backend.fd < 0 || !backend.settings.restoreOriginal) return 0;
  // At once, not once output has drained: output held back by CTS must not keep a program that
  // is ending from ending.
  return ::tcsetattr(backend.fd, TCSANOW, &backend.settings.original.terminal) == 0 ? 0 : errno;
}

SettingsMemory& MemoryOf(PortBackend& backend) {
  return backend.settings;
}

std::int32_t ReadSettings(const PortBackend& backend, PlatformSettings& now) {
  now = PlatformSettings{};
  if (::tcgetattr(backend.fd, &now.terminal) != 0) return errno;
  now.hasModemLines = backend.settings.original.hasModemLines;
  if (now.hasModemLines && ::ioctl(backend.fd, TIOCMGET, &now.modemLines) != 0) return errno;
  return 0;
}

std::int32_t WriteSettings(PortBackend& backend, const LineSettings&, const PlatformSettings&,
                           const PlatformSettings& next) {
  if (::tcsetattr(backend.fd, TCSANOW, &next.terminal) != 0) return errno;
  // Where a line has no such lines the call fails, which the read-back shows.
  if (next.hasModemLines && next.modemLines != 0) ::ioctl(backend.fd, TIOCMBIS, &next.modemLines);
  return 0;
}
