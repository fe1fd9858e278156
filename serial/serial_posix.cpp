// CSerial over POSIX termios. The result code of every operation is the errno of the call that
// failed, captured before anything else (cleanup included) can overwrite it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "serial/port_name.h"
#include "serial/serial.h"
#include "serial/time_limit.h"

namespace {

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

speed_t SpeedOf(CSerial::Baudrate baudrate) {
  switch (baudrate) {
    case CSerial::Baudrate::Baud9600:
      return B9600;
  }
  return B9600;
}

// Raw 8N1: bytes pass untouched both ways (no echo, no line editing, no CR/LF translation, no
// signal or flow-control characters), the receiver is on, and the modem status lines do not
// gate reading.
void ApplyLine(termios& settings, CSerial::Baudrate baudrate, CSerial::DataBits, CSerial::Parity,
               CSerial::StopBits) {
  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                             ICRNL | INPCK | IXON | IXOFF | IXANY);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  cfsetispeed(&settings, SpeedOf(baudrate));
  cfsetospeed(&settings, SpeedOf(baudrate));
}

// Hardware handshaking is RTS/CTS in the driver; software flow control stays off either way so
// that 0x11 and 0x13 are data. Linux has no DSR-gated output, so DSR is not part of it here.
void ApplyHandshake(termios& settings, CSerial::Handshake handshake) {
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (handshake == CSerial::Handshake::Hardware) {
    settings.c_cflag |= CRTSCTS;
  } else {
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
}

// A blocking read waits for at least one byte with no inter-byte timer; Read() loops for the rest.
void ApplyReadTimeout(termios& settings, CSerial::ReadTimeout) {
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

bool SameWhereItMatters(const termios& wanted, const termios& actual) {
  constexpr tcflag_t kControl = CSIZE | PARENB | CSTOPB | CREAD | CLOCAL | CRTSCTS;
  return wanted.c_iflag == actual.c_iflag && wanted.c_oflag == actual.c_oflag &&
         wanted.c_lflag == actual.c_lflag &&
         (wanted.c_cflag & kControl) == (actual.c_cflag & kControl) &&
         cfgetispeed(&wanted) == cfgetispeed(&actual) &&
         cfgetospeed(&wanted) == cfgetospeed(&actual) && wanted.c_cc[VMIN] == actual.c_cc[VMIN] &&
         wanted.c_cc[VTIME] == actual.c_cc[VTIME];
}

// Applies at once, without flushing: bytes already queued stay there to be read. tcsetattr
// succeeds when any one change took, so the settings are read back and compared. Settings
// that are already in force (re-arming blocking reads after every reply) cost nothing more.
int ApplySettings(int fd, const termios& current, const termios& wanted) {
  if (SameWhereItMatters(wanted, current)) return 0;
  if (tcsetattr(fd, TCSANOW, &wanted) != 0) return errno;
  termios actual{};
  if (tcgetattr(fd, &actual) != 0) return errno;
  return SameWhereItMatters(wanted, actual) ? 0 : EINVAL;
}

}  // namespace

CSerial::~CSerial() {
  if (IsOpen()) Close();
}

std::int32_t CSerial::Open(const char* device, std::uint32_t, std::uint32_t) {
  // POSIX drivers keep their own queue sizes, which is what 0 and 0 ask for anyway.
  if (IsOpen()) return Record(EBUSY);
  const std::string path = ResolvePortName(device);
  // Non-blocking only while opening, so that a port waiting for carrier cannot hang open().
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Record(errno);
  const auto refuse = [this, fd](int code) {
    ::close(fd);
    return Record(code);
  };
  if (!::isatty(fd)) return refuse(ENOTTY);
  // The advisory lock stops a second copy of this program, root or not; TIOCEXCL stops other
  // programs that do not lock, except root's. A held lock reads as busy, like TIOCEXCL's EBUSY.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse(errno == EWOULDBLOCK ? EBUSY : errno);
  if (::ioctl(fd, TIOCEXCL) != 0) return refuse(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(errno);
  handle_ = fd;
  return Record(0);
}

std::int32_t CSerial::OpenPseudoTerminal(std::string& otherEnd) {
  if (IsOpen()) return Record(EBUSY);
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Record(errno);
  const char* name = nullptr;
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || (name = ::ptsname(fd)) == nullptr) {
    const int code = errno;
    ::close(fd);
    return Record(code);
  }
  otherEnd = name;
  handle_ = fd;
  return Record(0);
}

std::int32_t CSerial::Close() {
  if (!IsOpen()) return Record(EBADF);
  const int fd = Fd(handle_);
  handle_ = kNoHandle;
  // Give up exclusivity first: the tty outlives this descriptor when someone else holds it open.
  ::ioctl(fd, TIOCNXCL);
  return ::close(fd) == 0 ? Record(0) : Record(errno);
}

std::int32_t CSerial::Setup(Baudrate baudrate, DataBits dataBits, Parity parity,
                            StopBits stopBits) {
  if (!IsOpen()) return Record(EBADF);
  termios current{};
  if (tcgetattr(Fd(handle_), &current) != 0) return Record(errno);
  termios settings = current;
  ApplyLine(settings, baudrate, dataBits, parity, stopBits);
  return Record(ApplySettings(Fd(handle_), current, settings));
}

std::int32_t CSerial::SetupHandshaking(Handshake handshake) {
  if (!IsOpen()) return Record(EBADF);
  termios current{};
  if (tcgetattr(Fd(handle_), &current) != 0) return Record(errno);
  termios settings = current;
  ApplyHandshake(settings, handshake);
  if (const int code = ApplySettings(Fd(handle_), current, settings); code != 0) {
    return Record(code);
  }
  // Assert DTR and RTS so the other end sees us ready. A pseudo-terminal has no modem lines
  // (ENOTTY, or EINVAL on some systems): the line is virtual and there is nothing to drive.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(Fd(handle_), TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
    return Record(errno);
  }
  return Record(0);
}

std::int32_t CSerial::SetupReadTimeouts(ReadTimeout timeout) {
  if (!IsOpen()) return Record(EBADF);
  termios current{};
  if (tcgetattr(Fd(handle_), &current) != 0) return Record(errno);
  termios settings = current;
  ApplyReadTimeout(settings, timeout);
  return Record(ApplySettings(Fd(handle_), current, settings));
}

std::int32_t CSerial::Read(void* data, std::size_t length, std::size_t* bytesRead,
                           std::uint32_t timeoutMs) {
  std::size_t done = 0;
  const auto finish = [&](std::int32_t code) {
    if (bytesRead != nullptr) *bytesRead = done;
    return Record(code);
  };
  if (!IsOpen()) return finish(EBADF);
  const TimeLimit limit(timeoutMs);
  auto* bytes = static_cast<unsigned char*>(data);
  while (done < length) {
    if (!limit.infinite) {
      pollfd readable{Fd(handle_), POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(limit.MillisecondsLeft()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return finish(errno);
      if (ready == 0) return finish(ETIMEDOUT);
      // A hang-up shows as readable too; read() below reports it.
    }
    const ssize_t got = ::read(Fd(handle_), bytes + done, length - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // End of file means the other end hung up: an error, so that no caller takes it for data
    // and nothing here spins on it.
    return finish(got == 0 ? EIO : errno);
  }
  return finish(0);
}

std::int32_t CSerial::Write(const void* data, std::size_t length, std::size_t* bytesWritten) {
  std::size_t done = 0;
  const auto finish = [&](std::int32_t code) {
    if (bytesWritten != nullptr) *bytesWritten = done;
    return Record(code);
  };
  if (!IsOpen()) return finish(EBADF);
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (done < length) {
    const ssize_t put = ::write(Fd(handle_), bytes + done, length - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    return finish(put == 0 ? EIO : errno);
  }
  // Complete means on the line, not just in the driver's queue.
  while (length > 0 && ::tcdrain(Fd(handle_)) != 0) {
    if (errno != EINTR) return finish(errno);
  }
  return finish(0);
}
