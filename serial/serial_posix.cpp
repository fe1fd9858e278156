// The port's backend over POSIX termios. Every code returned is the errno of the call that
// failed, captured before anything else (cleanup included) can overwrite it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "serial/line_sighting_posix.h"
#include "serial/port_backend.h"
#include "serial/termios_settings.h"

struct PortBackend {
  int fd = -1;
  // While a pseudo-terminal line is away: a handle on its device's inode alone (O_PATH: it holds
  // nothing open), by which the very pair, still there, is told from another of its number.
  int lostNode = -1;
  KeptSettings kept;
  // What a line opened by name had before it was ours, which it is given back when it is let go
  // of: a console port given by mistake, or a terminal someone else uses, is not left raw.
  termios found{};
  bool hasFound = false;
};

namespace {

// What a failed read or write says when the far end has gone: a pseudo-terminal whose master
// closed, a USB adapter pulled out.
bool IsHangUp(int code) {
  return code == EIO || code == ENXIO || code == ENODEV;
}

// Opens the device that `seen` saw for this process alone, and sets it raw: 0 and the
// descriptor, or the error. The hold is an advisory lock, which the kernel drops however the
// process ends (SIGKILL included) and which binds root too; a held lock reads as busy.
// (TIOCEXCL would also stop programs that take no lock, but it is a flag on the tty that
// outlives the process while anyone holds the other end, and root ignores it.)
int TakeSeen(PortBackend& backend, const std::string& path, const LineSighting& seen) {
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
  // Non-blocking, so that a port waiting for carrier cannot hang open(), and so that a read
  // waiting for bytes can stop now and then to look at the line (ReadSome).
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
  } else if (!::isatty(fd)) {
    code = ENOTTY;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    code = errno == EWOULDBLOCK ? EBUSY : errno;
  }
  if (code != 0) {
    ::close(fd);
    return code;
  }
  // Read before anything is changed, and in place before the line is changed, so that a signal
  // that ends the program while it opens the line (see GiveBackFound) finds them.
  backend.hasFound = ::tcgetattr(fd, &backend.found) == 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  backend.fd = fd;
  // A line that will not go raw is still opened: the settings that follow report it.
  TakeRaw(fd, backend.kept);
  return 0;
}

void ForgetLostNode(PortBackend& backend) {
  if (backend.lostNode >= 0) ::close(backend.lostNode);
  backend.lostNode = -1;
}

// Whether the lost line's device is still where the name leads: its node not yet removed (a
// pair's node goes when its master closes), and the one seen.
bool LostDeviceStillThere(const PortBackend& backend, const LineSighting& seen) {
  struct stat lost {};
  return backend.lostNode >= 0 && ::fstat(backend.lostNode, &lost) == 0 && lost.st_nlink > 0 &&
         static_cast<std::uint64_t>(lost.st_rdev) == seen.device &&
         static_cast<std::uint64_t>(lost.st_ino) == seen.node.inode;
}

}  // namespace

void PortBackendDeleter::operator()(PortBackend* backend) const {
  if (backend->fd >= 0) ::close(backend->fd);
  if (backend->lostNode >= 0) ::close(backend->lostNode);
  delete backend;
}

PortBackend* NewPortBackend() {
  return new PortBackend;
}

PortCodes PlatformCodes() {
  return {EBADF, EBUSY, EIO};
}

std::int32_t OpenByName(PortBackend& backend, const std::string& path, LineSighting& seen) {
  const NameLook look = LookAt(path);
  seen = look.seen;
  if (!seen.present) return look.why;
  return TakeSeen(backend, path, seen);
}

std::int32_t OpenPair(PortBackend& backend, std::string& otherEnd) {
  // Non-blocking, as every line of ours is (ReadSome).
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
  // Our own pair had nothing before us, and is gone once we let go of it.
  backend.hasFound = false;
  backend.kept = KeptSettings{};
  ::tcgetattr(fd, &backend.kept.settings);
  return 0;
}

std::int32_t ReleaseHandle(PortBackend& backend) {
  ForgetLostNode(backend);
  const int fd = backend.fd;
  backend.fd = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

void LetGo(PortBackend& backend) {
  struct stat line {};
  const bool pair = ::fstat(backend.fd, &line) == 0 && IsPseudoTerminal(line.st_rdev);
  const std::string self = "/proc/self/fd/" + std::to_string(backend.fd);
  const int node = pair ? ::open(self.c_str(), O_PATH | O_CLOEXEC) : -1;
  ReleaseHandle(backend);
  backend.lostNode = node;
}

void ForgetSettings(PortBackend& backend) {
  ForgetLostNode(backend);
  backend.kept = KeptSettings{};
  backend.hasFound = false;
}

std::int32_t GiveBackFound(const PortBackend& backend) {
  if (backend.fd < 0 || !backend.hasFound) return 0;
  // At once, not once output has drained: output held back by CTS must not keep a program that
  // is ending from ending.
  return ::tcsetattr(backend.fd, TCSANOW, &backend.found) == 0 ? 0 : errno;
}

std::int32_t ApplyLine(PortBackend& backend, CSerial::Baudrate baudrate, CSerial::DataBits dataBits,
                       CSerial::Parity parity, CSerial::StopBits stopBits) {
  return ApplyStep(backend.fd, backend.kept, SettingStep::Line, [&](termios& settings) {
    MakeRaw(settings);
    return Store(baudrate, settings) && Store(dataBits, settings) && Store(parity, settings) &&
           Store(stopBits, settings);
  });
}

std::int32_t ApplyHandshake(PortBackend& backend, CSerial::Handshake handshake) {
  return ApplyStep(backend.fd, backend.kept, SettingStep::Handshake,
                   [&](termios& settings) { return Store(handshake, settings); });
}

std::int32_t ApplyReadTimeout(PortBackend& backend, CSerial::ReadTimeout timeout) {
  return ApplyStep(backend.fd, backend.kept, SettingStep::ReadTimeouts,
                   [&](termios& settings) { return Store(timeout, settings); });
}

Transfer ReadSome(PortBackend& backend, unsigned char* data, std::size_t length,
                  const TimeLimit& limit, std::chrono::milliseconds lookEvery) {
  for (;;) {
    // The line is non-blocking: a read takes what is there at once, the cheapest way when bytes
    // are waiting, and the wait for more is a poll that can also end to look at the line.
    const ssize_t got = ::read(backend.fd, data, length);
    if (got > 0) return {static_cast<std::size_t>(got), Outcome::Moved, 0};
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      pollfd readable{backend.fd, POLLIN, 0};
      const int wait = limit.infinite ? static_cast<int>(lookEvery.count())
                                      : static_cast<int>(limit.MillisecondsLeft());
      const int ready = ::poll(&readable, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return {0, Outcome::Failed, errno};
      if (ready == 0 && !limit.infinite) return {0, Outcome::TimedOut, ETIMEDOUT};
      if (ready == 0) GiveBackIfChanged(backend.fd, backend.kept);
      // A hang-up shows as readable too; read() reports it.
      continue;
    }
    if (got < 0) return {0, IsHangUp(errno) ? Outcome::HungUp : Outcome::Failed, errno};
    // End of file is a hang-up only when the line says so; a line whose read timer someone set
    // (stty min 0) may return nothing too, and is still there.
    pollfd line{backend.fd, POLLIN, 0};
    if (::poll(&line, 1, 0) >= 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return {0, Outcome::HungUp, EIO};
    }
    if (!limit.infinite) return {0, Outcome::Moved, 0};
    return {0, Outcome::Nothing, 0};
  }
}

void Resettle(PortBackend& backend, std::chrono::milliseconds wait) {
  ApplyKept(backend.fd, backend.kept);
  pollfd readable{backend.fd, POLLIN, 0};
  ::poll(&readable, 1, static_cast<int>(wait.count()));
}

Transfer WriteSome(PortBackend& backend, const unsigned char* data, std::size_t length) {
  for (;;) {
    const ssize_t put = ::write(backend.fd, data, length);
    if (put > 0) return {static_cast<std::size_t>(put), Outcome::Moved, 0};
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      // The driver's queue is full (flow control holds it): wait for room, as a blocking write
      // would.
      pollfd writable{backend.fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return {0, Outcome::Failed, errno};
      continue;
    }
    const int code = put == 0 ? EIO : errno;
    return {0, IsHangUp(code) ? Outcome::HungUp : Outcome::Failed, code};
  }
}

Transfer Drain(PortBackend& backend) {
  while (::tcdrain(backend.fd) != 0) {
    if (errno != EINTR) return {0, IsHangUp(errno) ? Outcome::HungUp : Outcome::Failed, errno};
  }
  return {};
}

LineMechanism MechanismFor(PortBackend& backend, const std::string& name) {
  // One watch for the whole wait, closed when the wait is over; it follows the name wherever
  // each look finds it leads.
  const auto watch = std::make_shared<NameWatch>();
  watch->Follow(LookAt(name).paths);
  return {
      .look =
          [&backend, watch, name] {
            NameLook look = LookAt(name);
            look.seen.lostDeviceStillThere = LostDeviceStillThere(backend, look.seen);
            watch->Follow(look.paths);
            const std::vector<std::string> links(
                look.paths.begin(),
                look.paths.begin() + static_cast<std::ptrdiff_t>(look.seen.links.size()));
            look.seen.madeAnew = watch->SawMade(links);
            return look.seen;
          },
      .take =
          [&backend, watch, name](const LineSighting& seen) {
            const KeptSettings kept = backend.kept;
            int code = TakeSeen(backend, name, seen);
            if (code == EMFILE) {
              // The watch holds the one descriptor to spare: the line matters more.
              watch->Close();
              code = TakeSeen(backend, name, seen);
            }
            // Taking sets the line raw, starting from what it has; what is kept for it stays.
            backend.kept = kept;
            if (code == 0) ForgetLostNode(backend);
            return code;
          },
      .settle = [&backend] { return ApplyKept(backend.fd, backend.kept); },
      .rest = [watch](std::chrono::milliseconds interval) { watch->Rest(interval); },
  };
}
