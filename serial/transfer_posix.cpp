// Reading and writing on a POSIX line. Every code returned is the errno of the call that
// failed, captured before anything else can overwrite it.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "serial/port_backend_posix.h"

namespace {

// What a failed read or write says when the far end has gone: a pseudo-terminal whose master
// closed, a USB adapter pulled out.
bool IsHangUp(int code) {
  return code == EIO || code == ENXIO || code == ENODEV;
}

Transfer FailedWith(int code) {
  return {0, IsHangUp(code) ? Outcome::HungUp : Outcome::Failed, code};
}

// How long `bytes` take on the wire at the speed asked for: ten bit times a byte (8N1).
std::chrono::microseconds WireTime(int bytes, const LineSettings& wanted) {
  const long long baud = wanted.format ? static_cast<long long>(wanted.format->baudrate) : 9600;
  return std::chrono::microseconds(bytes * 10LL * 1000000LL / baud);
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

// A read that found nothing waiting: waits for bytes or a change of settings. Nothing, to read
// again (bytes, a change of settings or a hang-up, which read() reports); else what ends the
// read.
std::optional<Transfer> AwaitMore(PortBackend& backend, const LineSettings& wanted,
                                  const TimeLimit& limit) {
  // Nothing to read may be settings that hold the bytes back. The edge-triggered wait returns
  // at once for a change made since its last return, and the look follows it; a wait on the
  // bytes alone hears of no change, so the look comes first.
  if (backend.events < 0) Reapply(backend, wanted);
  const int wait = limit.infinite ? -1 : static_cast<int>(limit.MillisecondsLeft());
  const int ready = AwaitBytesOrChange(backend, wait);
  if (ready < 0 && errno == EINTR) return std::nullopt;
  if (ready < 0) return Transfer{0, Outcome::Failed, errno};
  if (ready == 0) return Transfer{0, Outcome::TimedOut, ETIMEDOUT};
  return std::nullopt;
}

// A read that returned nothing. End of file is a hang-up only when the line says so; a line
// whose read timer someone set and holds (stty min 0) may return nothing too, and is still
// there.
Transfer EmptyRead(PortBackend& backend, const LineSettings& wanted, const TimeLimit& limit) {
  pollfd line{backend.fd, POLLIN, 0};
  if (::poll(&line, 1, 0) >= 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    return {0, Outcome::HungUp, EIO};
  }
  // Such a timer, set behind our back, is taken away before the next read.
  Reapply(backend, wanted);
  if (!limit.infinite) return {0, Outcome::Moved, 0};
  return {0, Outcome::Nothing, 0};
}

}  // namespace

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
    if (got == 0) return EmptyRead(backend, wanted, limit);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return FailedWith(errno);
    if (const std::optional<Transfer> ended = AwaitMore(backend, wanted, limit)) return *ended;
    looks = true;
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
