// The port's backend over POSIX termios. Every code returned is the errno of the call that
// failed, captured before anything else (cleanup included) can overwrite it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "serial/line_sighting_posix.h"
#include "serial/platform_settings.h"
#include "serial/port_backend.h"

struct PortBackend {
  int fd = -1;
  // What a read waits on (epoll, edge-triggered): bytes arriving, and every change of the
  // line's settings, which the kernel announces to the line's writers (n_tty wakes them on
  // every tcsetattr). A line made canonical behind our back shows no bytes until a line ends;
  // this way it is made raw again the moment it changes, and a quiet line wakes nobody.
  int events = -1;
  // While a pseudo-terminal line is away: a handle on its device's inode alone (O_PATH: it holds
  // nothing open), by which the very pair, still there, is told from another of its number.
  int lostNode = -1;
  // What the line had when it was taken: what its settings are derived from, and what a line
  // opened by name is restored to when it is closed, so that a console port given by mistake,
  // or a terminal someone else uses, is not left raw.
  PlatformSettings found;
  bool restoresFound = false;
  // What the line was last given and read back as, when it refused some of it.
  bool refusing = false;
  PlatformSettings refusedGiven;
  PlatformSettings refusedReadBack;
};

namespace {

// What a failed read or write says when the far end has gone: a pseudo-terminal whose master
// closed, a USB adapter pulled out.
bool IsHangUp(int code) {
  return code == EIO || code == ENXIO || code == ENODEV;
}

// The line's settings as the driver has them now: 0, or errno.
int ReadBack(const PortBackend& backend, PlatformSettings& now) {
  now = PlatformSettings{};
  if (::tcgetattr(backend.fd, &now.terminal) != 0) return errno;
  now.hasModemLines = backend.found.hasModemLines;
  if (now.hasModemLines && ::ioctl(backend.fd, TIOCMGET, &now.modemLines) != 0) return errno;
  return 0;
}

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

// Waits at most `milliseconds` (-1: without limit) for bytes, or for a change of the line's
// settings: the number of events (0 when the time ran out), or -1 with errno.
int AwaitBytesOrChange(const PortBackend& backend, int milliseconds) {
  if (backend.events < 0) {
    pollfd readable{backend.fd, POLLIN, 0};
    return ::poll(&readable, 1, milliseconds);
  }
  epoll_event happened{};
  return ::epoll_wait(backend.events, &happened, 1, milliseconds);
}

// Opens the device that `seen` saw for this process alone, and gives it `wanted`: 0, or the
// error. The hold is an advisory lock, which the kernel drops however the process ends (SIGKILL
// included) and which binds root too; a held lock reads as busy. (TIOCEXCL would also stop
// programs that take no lock, but it is a flag on the tty that outlives the process while
// anyone holds the other end, and root ignores it.)
int TakeSeen(PortBackend& backend, const std::string& path, const LineSighting& seen,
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
  // that ends the program while it opens the line (see RestoreFound) finds them.
  int lines = 0;
  backend.found.hasModemLines = ::ioctl(fd, TIOCMGET, &lines) == 0;
  backend.restoresFound = ::tcgetattr(fd, &backend.found.terminal) == 0;
  backend.refusing = false;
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

// Whether the lost line's device is still where the name leads: its node not yet removed (a
// pair's node goes when its master closes), and the one seen.
bool LostDeviceStillThere(const PortBackend& backend, const LineSighting& seen) {
  struct stat lost {};
  return backend.lostNode >= 0 && ::fstat(backend.lostNode, &lost) == 0 && lost.st_nlink > 0 &&
         static_cast<std::uint64_t>(lost.st_rdev) == seen.device &&
         static_cast<std::uint64_t>(lost.st_ino) == seen.node.inode;
}

Transfer FailedWith(int code) {
  return {0, IsHangUp(code) ? Outcome::HungUp : Outcome::Failed, code};
}

// How long `bytes` take on the wire at the speed asked for: ten bit times a byte (8N1).
std::chrono::microseconds WireTime(int bytes, const LineSettings& wanted) {
  const long long baud = wanted.format ? static_cast<long long>(wanted.format->baudrate) : 9600;
  return std::chrono::microseconds(bytes * 10LL * 1000000LL / baud);
}

}  // namespace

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

std::int32_t OpenByName(PortBackend& backend, const std::string& path, LineSighting& seen) {
  const NameLook look = LookAt(path);
  seen = look.seen;
  if (!seen.present) return look.why;
  return TakeSeen(backend, path, seen, LineSettings{});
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
  backend.restoresFound = false;
  backend.refusing = false;
  backend.found = PlatformSettings{};
  ::tcgetattr(fd, &backend.found.terminal);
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
  backend.found = PlatformSettings{};
  backend.restoresFound = false;
  backend.refusing = false;
}

std::int32_t RestoreFound(const PortBackend& backend) {
  if (backend.fd < 0 || !backend.restoresFound) return 0;
  // At once, not once output has drained: output held back by CTS must not keep a program that
  // is ending from ending.
  return ::tcsetattr(backend.fd, TCSANOW, &backend.found.terminal) == 0 ? 0 : errno;
}

Applied Reapply(PortBackend& backend, const LineSettings& wanted) {
  PlatformSettings now;
  if (const int code = ReadBack(backend, now); code != 0) return {code, EveryPartAsked(wanted)};
  const SettingsDifference difference = Compare(wanted, now);
  if (!difference.Any()) return {};
  PlatformSettings next;
  if (!Derive(wanted, backend.found, next)) return {EINVAL, EveryPartAsked(wanted)};
  if (backend.refusing && SameSettings(next, backend.refusedGiven) &&
      SameSettings(now, backend.refusedReadBack)) {
    return {0, difference};
  }
  // At once and without flushing: bytes already queued stay there to be read. tcsetattr
  // succeeds when any one change took, so the settings are read back.
  if (::tcsetattr(backend.fd, TCSANOW, &next.terminal) != 0) {
    return {errno, EveryPartAsked(wanted)};
  }
  // Where a line has no such lines the call fails, which the read-back shows.
  if (next.hasModemLines && next.modemLines != 0) ::ioctl(backend.fd, TIOCMBIS, &next.modemLines);
  if (const int code = ReadBack(backend, now); code != 0) return {code, EveryPartAsked(wanted)};
  const Applied applied{0, Compare(wanted, now)};
  backend.refusing = applied.refused.Any();
  backend.refusedGiven = next;
  backend.refusedReadBack = now;
  return applied;
}

Transfer ReadSome(PortBackend& backend, const LineSettings& wanted, unsigned char* data,
                  std::size_t length, const TimeLimit& limit) {
  // Bytes waiting are taken at once, without a look at the settings: the look costs as much as
  // the read. A change is seen after each wait (the edge-triggered wait keeps, for its next
  // call, every change made while nobody waited), after a read that finds nothing, and by the
  // port after each write (serial.cpp). A line made canonical behind our back gives its bytes
  // as a line (a NUL at its end dropped): it is made raw again before a read waits for them.
  bool looks = false;
  for (;;) {
    if (looks) Reapply(backend, wanted);
    looks = false;
    // The line is non-blocking: a read takes what is there at once, the cheapest way when bytes
    // are waiting, and the wait for more is a poll on the line.
    const ssize_t got = ::read(backend.fd, data, length);
    if (got > 0) return {static_cast<std::size_t>(got), Outcome::Moved, 0};
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      // Nothing to read may be settings that hold the bytes back. The edge-triggered wait
      // returns at once for a change made since its last return, and the look follows it; a
      // wait on the bytes alone hears of no change, so the look comes first.
      if (backend.events < 0) Reapply(backend, wanted);
      const int wait = limit.infinite ? -1 : static_cast<int>(limit.MillisecondsLeft());
      const int ready = AwaitBytesOrChange(backend, wait);
      looks = true;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return {0, Outcome::Failed, errno};
      if (ready == 0) return {0, Outcome::TimedOut, ETIMEDOUT};
      // Bytes, a change of settings or a hang-up (which read() reports): looked at again.
      continue;
    }
    if (got < 0) return FailedWith(errno);
    // End of file is a hang-up only when the line says so; a line whose read timer someone set
    // and holds (stty min 0) may return nothing too, and is still there.
    pollfd line{backend.fd, POLLIN, 0};
    if (::poll(&line, 1, 0) >= 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return {0, Outcome::HungUp, EIO};
    }
    // Such a timer, set behind our back, is taken away before the next read.
    Reapply(backend, wanted);
    if (!limit.infinite) return {0, Outcome::Moved, 0};
    return {0, Outcome::Nothing, 0};
  }
}

void AwaitInput(PortBackend& backend, std::chrono::milliseconds wait) {
  pollfd readable{backend.fd, POLLIN, 0};
  ::poll(&readable, 1, static_cast<int>(wait.count()));
}

Transfer WriteSome(PortBackend& backend, const LineSettings& wanted, const unsigned char* data,
                   std::size_t length, std::chrono::milliseconds lookEvery) {
  for (;;) {
    const ssize_t put = ::write(backend.fd, data, length);
    if (put > 0) return {static_cast<std::size_t>(put), Outcome::Moved, 0};
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      // The driver takes nothing now: hardware flow control holds it, which is waited out, or
      // software flow control set behind our back, which giving the settings back ends (the
      // kernel restarts output once IXON is cleared). No event tells the two apart.
      pollfd writable{backend.fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, static_cast<int>(lookEvery.count()));
      if (ready < 0 && errno != EINTR) return {0, Outcome::Failed, errno};
      if (ready == 0) Reapply(backend, wanted);
      continue;
    }
    return FailedWith(put == 0 ? EIO : errno);
  }
}

Transfer Drain(PortBackend& backend, const LineSettings& wanted,
               std::chrono::milliseconds lookEvery) {
  // tcdrain would wait without bound on output that flow control holds, and nothing tells when
  // the driver's queue empties: so the queue is looked at as often as its bytes take to go out
  // at the line's speed, and at least every `lookEvery`, the settings with it. tcdrain is then
  // left only what the hardware itself holds, which the driver bounds.
  for (int queued = 0; ::ioctl(backend.fd, TIOCOUTQ, &queued) == 0 && queued > 0;) {
    const auto pause = std::clamp<std::chrono::microseconds>(
        WireTime(queued, wanted), std::chrono::milliseconds(1), lookEvery);
    std::this_thread::sleep_for(pause);
    Reapply(backend, wanted);
  }
  while (::tcdrain(backend.fd) != 0) {
    if (errno != EINTR) return FailedWith(errno);
  }
  return {};
}

LineMechanism MechanismFor(PortBackend& backend, const std::string& name,
                           const LineSettings& wanted) {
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
          [&backend, &wanted, watch, name](const LineSighting& seen) {
            int code = TakeSeen(backend, name, seen, wanted);
            if (code == EMFILE) {
              // The watch holds the one descriptor to spare: the line matters more.
              watch->Close();
              code = TakeSeen(backend, name, seen, wanted);
            }
            if (code == 0) ForgetLostNode(backend);
            return code;
          },
      .settle =
          [&backend, &wanted] {
            return Refusals(Reapply(backend, wanted), wanted, PlatformCodes().refused);
          },
      .rest = [watch](std::chrono::milliseconds interval) { watch->Rest(interval); },
  };
}
