// CSerial over POSIX termios. The result code of every operation is the errno of the call that
// failed, captured before anything else (cleanup included) can overwrite it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "serial/port_name.h"
#include "serial/serial.h"
#include "serial/time_limit.h"

namespace {

// How often a line that hung up is looked for again: soon enough that a host reconnecting
// loses nothing it sends after its open, rare enough to cost no CPU worth measuring. The fuzz
// build looks far more often, so that inputs that hang the line up still run fast.
#ifndef GATEWAYSIM_REOPEN_INTERVAL_MS
#define GATEWAYSIM_REOPEN_INTERVAL_MS 100
#endif
constexpr std::chrono::milliseconds kReopenInterval{GATEWAYSIM_REOPEN_INTERVAL_MS};

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// What a failed read or write says when the far end has gone: a pseudo-terminal whose master
// closed, a USB adapter pulled out.
bool IsHangUp(int code) {
  return code == EIO || code == ENXIO || code == ENODEV;
}

// One mapping per setting onto termios, each a switch over every value: a new enumerator does not
// compile (-Wswitch) until it has its mapping, and a value out of range is refused.
bool Store(CSerial::Baudrate baudrate, termios& settings) {
  switch (baudrate) {
    case CSerial::Baudrate::Baud9600:
      return cfsetispeed(&settings, B9600) == 0 && cfsetospeed(&settings, B9600) == 0;
  }
  return false;
}

bool Store(CSerial::DataBits dataBits, termios& settings) {
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (dataBits) {
    case CSerial::DataBits::Eight:
      settings.c_cflag |= CS8;
      return true;
  }
  return false;
}

bool Store(CSerial::Parity parity, termios& settings) {
  switch (parity) {
    case CSerial::Parity::None:
      // No parity bit is sent or checked.
      settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
      settings.c_iflag &= ~static_cast<tcflag_t>(INPCK);
      return true;
  }
  return false;
}

bool Store(CSerial::StopBits stopBits, termios& settings) {
  switch (stopBits) {
    case CSerial::StopBits::One:
      settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
      return true;
  }
  return false;
}

// Hardware handshaking is RTS/CTS in the driver; software flow control stays off either way so
// that 0x11 and 0x13 are data. Linux has no DSR-gated output, so DSR is not part of it here.
bool Store(CSerial::Handshake handshake, termios& settings) {
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  switch (handshake) {
    case CSerial::Handshake::Off:
      settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      return true;
    case CSerial::Handshake::Hardware:
      settings.c_cflag |= CRTSCTS;
      return true;
  }
  return false;
}

// A blocking read waits for at least one byte with no inter-byte timer; Read() loops for the rest.
bool Store(CSerial::ReadTimeout timeout, termios& settings) {
  switch (timeout) {
    case CSerial::ReadTimeout::Blocking:
      settings.c_cc[VMIN] = 1;
      settings.c_cc[VTIME] = 0;
      return true;
  }
  return false;
}

// Raw: bytes pass untouched both ways (no echo, no line editing, no CR/LF translation, no signal
// or flow-control characters), the receiver is on, and the modem status lines do not gate
// reading.
void MakeRaw(termios& settings) {
  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                             ICRNL | IXON | IXOFF | IXANY);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag |= CREAD | CLOCAL;
}

bool SameWhereItMatters(const termios& wanted, const termios& actual) {
  constexpr tcflag_t kControl = CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS;
  return wanted.c_iflag == actual.c_iflag && wanted.c_oflag == actual.c_oflag &&
         wanted.c_lflag == actual.c_lflag &&
         (wanted.c_cflag & kControl) == (actual.c_cflag & kControl) &&
         cfgetispeed(&wanted) == cfgetispeed(&actual) &&
         cfgetospeed(&wanted) == cfgetospeed(&actual) && wanted.c_cc[VMIN] == actual.c_cc[VMIN] &&
         wanted.c_cc[VTIME] == actual.c_cc[VTIME];
}

// The one get, modify and set. Applies at once, without flushing: bytes already queued stay there
// to be read. tcsetattr succeeds when any one change took, so the settings are read back and
// compared. Settings already in force (re-arming blocking reads after every reply) cost nothing
// more.
template <typename Modify>
int Reconfigure(int fd, Modify modify) {
  termios current{};
  if (tcgetattr(fd, &current) != 0) return errno;
  termios wanted = current;
  if (!modify(wanted)) return EINVAL;
  if (SameWhereItMatters(wanted, current)) return 0;
  if (tcsetattr(fd, TCSANOW, &wanted) != 0) return errno;
  termios actual{};
  if (tcgetattr(fd, &actual) != 0) return errno;
  return SameWhereItMatters(wanted, actual) ? 0 : EINVAL;
}

int ApplyLine(int fd, CSerial::Baudrate baudrate, CSerial::DataBits dataBits,
              CSerial::Parity parity, CSerial::StopBits stopBits) {
  return Reconfigure(fd, [&](termios& settings) {
    MakeRaw(settings);
    return Store(baudrate, settings) && Store(dataBits, settings) && Store(parity, settings) &&
           Store(stopBits, settings);
  });
}

int ApplyHandshake(int fd, CSerial::Handshake handshake) {
  if (const int code =
          Reconfigure(fd, [&](termios& settings) { return Store(handshake, settings); });
      code != 0) {
    return code;
  }
  // Assert DTR and RTS so the other end sees us ready. A pseudo-terminal has no modem lines
  // (ENOTTY, or EINVAL on some systems): the line is virtual and there is nothing to drive.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return errno;
  return 0;
}

int ApplyReadTimeout(int fd, CSerial::ReadTimeout timeout) {
  return Reconfigure(fd, [&](termios& settings) { return Store(timeout, settings); });
}

// Opens a terminal device for this process alone: 0 and the descriptor, or the error. The hold
// is an advisory lock, which the kernel drops however the process ends (SIGKILL included) and
// which binds root too; a held lock reads as busy. (TIOCEXCL would also stop programs that take
// no lock, but it is a flag on the tty that outlives the process while anyone holds the other
// end, and root ignores it.)
int OpenExclusive(const std::string& path, int& fd) {
  // Non-blocking only while opening, so that a port waiting for carrier cannot hang open().
  fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int code = 0;
  if (!::isatty(fd)) {
    code = ENOTTY;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    code = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (const int flags = ::fcntl(fd, F_GETFL);
             flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    code = errno;
  }
  if (code != 0) {
    ::close(fd);
    fd = -1;
  }
  return code;
}

// Linux numbers pseudo-terminal slaves from major 136 on (UNIX98_PTY_SLAVE_MAJOR, 8 majors).
bool IsPseudoTerminal(dev_t device) {
  return major(device) >= 136 && major(device) < 144;
}

// A link's identity: its inode and when it last changed. A link made anew (socat restarted,
// a udev rule run again) differs from the one that was there.
void LinkIdentity(const std::string& path, std::uint64_t& inode, std::int64_t& changed) {
  struct stat link {};
  inode = 0;
  changed = 0;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    inode = link.st_ino;
    changed = static_cast<std::int64_t>(link.st_ctim.tv_sec) * 1000000000 + link.st_ctim.tv_nsec;
  }
}

}  // namespace

std::string DescribePortError(std::int32_t code) {
  std::string meaning;
  switch (code) {
    case ENOENT:
      meaning = "no such device";
      break;
    case EBUSY:
      meaning = "busy: another program holds it";
      break;
    case ENOTTY:
      meaning = "not a serial device";
      break;
    case EACCES:
      meaning = "permission denied";
      break;
    case EIO:
      meaning = "the line hung up";
      break;
    default:
      meaning = std::strerror(code);
  }
  return meaning + " (error " + std::to_string(code) + ")";
}

bool IsTimeOut(std::int32_t code) {
  return code == ETIMEDOUT;
}

void KeepStandardStreamsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // The lowest free descriptor is the one that is missing, as the lower ones are open.
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

CSerial::~CSerial() {
  if (IsOpen() || Away()) Close();
}

std::int32_t CSerial::Open(const char* device, std::uint32_t, std::uint32_t) {
  // POSIX drivers keep their own queue sizes, which is what 0 and 0 ask for anyway.
  if (IsOpen() || Away()) return Record(EBUSY);
  device_ = ResolvePortName(device);
  if (const int code = TakeLine(); code != 0) {
    device_.clear();
    return Record(code);
  }
  wanted_ = Wanted{};
  return Record(0);
}

std::int32_t CSerial::OpenPseudoTerminal(std::string& otherEnd) {
  if (IsOpen() || Away()) return Record(EBUSY);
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
  wanted_ = Wanted{};
  return Record(0);
}

std::int32_t CSerial::Close() {
  if (!IsOpen() && !Away()) return Record(EBADF);
  device_.clear();
  if (!IsOpen()) return Record(0);
  const int fd = Fd(handle_);
  handle_ = kNoHandle;
  return ::close(fd) == 0 ? Record(0) : Record(errno);
}

std::int32_t CSerial::TakeLine() {
  int fd = -1;
  if (const int code = OpenExclusive(device_, fd); code != 0) return code;
  // The link is looked at after it was followed: should it be made anew in between, the
  // identity kept is the newer link's, which the line's loss then reads as the line back,
  // never a stranger's pair under an old number as ours.
  std::uint64_t link = 0;
  std::int64_t changed = 0;
  LinkIdentity(device_, link, changed);
  struct stat line {};
  held_ = Identity{::fstat(fd, &line) == 0 ? line.st_rdev : 0, link, changed};
  handle_ = fd;
  return 0;
}

void CSerial::LoseLine() {
  // Closing ends the hold on the device at once, so that a replugged adapter can come back
  // under its old name and another program may take the line meanwhile.
  ::close(Fd(handle_));
  handle_ = kNoHandle;
}

std::int32_t CSerial::ApplyWanted() {
  const int fd = Fd(handle_);
  const Wanted& w = wanted_;
  int code = 0;
  if (w.line) code = ApplyLine(fd, w.baudrate, w.dataBits, w.parity, w.stopBits);
  if (code == 0 && w.handshaking) code = ApplyHandshake(fd, w.handshake);
  if (code == 0 && w.readTimeouts) code = ApplyReadTimeout(fd, w.readTimeout);
  return code;
}

void CSerial::WaitForLine() {
  // Quietly: nothing is reported while the line is away, and a device that opens but will not
  // take our settings is let go and tried again like one that is not there yet.
  for (;;) {
    std::this_thread::sleep_for(kReopenInterval);
    // A pseudo-terminal never comes back: its pair is gone, and its number goes to the next pair
    // made, someone's terminal window as likely as not, which is not ours to take. So the name
    // still standing for that same number (a pts path itself, or a link left as it was) is the
    // line still away; a link made anew (socat started again) is the line back, whatever
    // number it points at.
    struct stat now {};
    std::uint64_t link = 0;
    std::int64_t changed = 0;
    LinkIdentity(device_, link, changed);
    if (::stat(device_.c_str(), &now) == 0 && IsPseudoTerminal(now.st_rdev) &&
        now.st_rdev == held_.device && link == held_.link && changed == held_.linkChanged) {
      continue;
    }
    const Identity away = held_;
    if (TakeLine() != 0) continue;
    if (ApplyWanted() == 0) return;
    // Let go, but not lost: the name must still stand for the line that went away, or this
    // device, which is still there under the same name, would pass for that line's leftover
    // and never be tried again.
    LoseLine();
    held_ = away;
  }
}

// Each setting is kept as wanted first, so that a line that comes back after a hang-up gets it
// too; while the line is away that is all there is to do.
std::int32_t CSerial::Setup(Baudrate baudrate, DataBits dataBits, Parity parity,
                            StopBits stopBits) {
  if (!IsOpen() && !Away()) return Record(EBADF);
  wanted_.line = true;
  wanted_.baudrate = baudrate;
  wanted_.dataBits = dataBits;
  wanted_.parity = parity;
  wanted_.stopBits = stopBits;
  return Record(Away() ? 0 : ApplyLine(Fd(handle_), baudrate, dataBits, parity, stopBits));
}

std::int32_t CSerial::SetupHandshaking(Handshake handshake) {
  if (!IsOpen() && !Away()) return Record(EBADF);
  wanted_.handshaking = true;
  wanted_.handshake = handshake;
  return Record(Away() ? 0 : ApplyHandshake(Fd(handle_), handshake));
}

std::int32_t CSerial::SetupReadTimeouts(ReadTimeout timeout) {
  if (!IsOpen() && !Away()) return Record(EBADF);
  wanted_.readTimeouts = true;
  wanted_.readTimeout = timeout;
  return Record(Away() ? 0 : ApplyReadTimeout(Fd(handle_), timeout));
}

std::int32_t CSerial::Read(void* data, std::size_t length, std::size_t* bytesRead,
                           std::uint32_t timeoutMs) {
  std::size_t done = 0;
  const auto finish = [&](std::int32_t code) { return Finish(code, done, bytesRead); };
  if (!IsOpen() && !Away()) return finish(EBADF);
  const TimeLimit limit(timeoutMs);
  // Only an unlimited wait on a device opened by name rides out a hang-up.
  const auto hungUp = [&](int code) {
    if (!device_.empty()) LoseLine();
    return limit.infinite && !device_.empty() ? 0 : code;
  };
  auto* bytes = static_cast<unsigned char*>(data);
  while (done < length) {
    if (Away()) {
      if (!limit.infinite) return finish(EIO);
      WaitForLine();
    }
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
    // On a raw blocking line, end of file is the other end hanging up: never data, never spun on.
    const int code = got == 0 ? EIO : errno;
    if (!IsHangUp(code)) return finish(code);
    if (const int left = hungUp(code); left != 0) return finish(left);
  }
  return finish(0);
}

std::int32_t CSerial::Write(const void* data, std::size_t length, std::size_t* bytesWritten) {
  std::size_t done = 0;
  const auto finish = [&](std::int32_t code) {
    if (IsHangUp(code) && IsOpen() && !device_.empty()) LoseLine();
    return Finish(code, done, bytesWritten);
  };
  if (Away()) return finish(EIO);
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
