#include "serial/termios_settings.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace {

// The termios fields that each step sets, and nothing else: a line refused a step when these
// read back otherwise.
struct StepFields {
  tcflag_t input;
  tcflag_t output;
  tcflag_t control;
  tcflag_t local;
  bool speed;
  bool timing;
};

constexpr tcflag_t kRawInput =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t kRawLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

StepFields FieldsOf(SettingStep step) {
  switch (step) {
    case SettingStep::Line:
      return {kRawInput | INPCK, OPOST, CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL,
              kRawLocal,         true,  false};
    case SettingStep::Handshake:
      return {IXON | IXOFF | IXANY, 0, CRTSCTS, 0, false, false};
    case SettingStep::ReadTimeouts:
      return {0, 0, 0, 0, false, true};
  }
  return {0, 0, 0, 0, false, false};
}

bool Holds(const StepFields& fields, const termios& wanted, const termios& actual) {
  return (wanted.c_iflag & fields.input) == (actual.c_iflag & fields.input) &&
         (wanted.c_oflag & fields.output) == (actual.c_oflag & fields.output) &&
         (wanted.c_cflag & fields.control) == (actual.c_cflag & fields.control) &&
         (wanted.c_lflag & fields.local) == (actual.c_lflag & fields.local) &&
         (!fields.speed || (cfgetispeed(&wanted) == cfgetispeed(&actual) &&
                            cfgetospeed(&wanted) == cfgetospeed(&actual))) &&
         (!fields.timing ||
          (wanted.c_cc[VMIN] == actual.c_cc[VMIN] && wanted.c_cc[VTIME] == actual.c_cc[VTIME]));
}

bool StepHolds(SettingStep step, const termios& wanted, const termios& actual) {
  return Holds(FieldsOf(step), wanted, actual);
}

// Gives `to` the fields of `step` that `from` has.
void CopyStep(SettingStep step, const termios& from, termios& to) {
  const StepFields fields = FieldsOf(step);
  const auto copy = [](tcflag_t mask, tcflag_t source, tcflag_t& target) {
    target = (target & ~mask) | (source & mask);
  };
  copy(fields.input, from.c_iflag, to.c_iflag);
  copy(fields.output, from.c_oflag, to.c_oflag);
  copy(fields.control, from.c_cflag, to.c_cflag);
  copy(fields.local, from.c_lflag, to.c_lflag);
  if (fields.speed) {
    cfsetispeed(&to, cfgetispeed(&from));
    cfsetospeed(&to, cfgetospeed(&from));
  }
  if (fields.timing) {
    to.c_cc[VMIN] = from.c_cc[VMIN];
    to.c_cc[VTIME] = from.c_cc[VTIME];
  }
}

// Assert DTR and RTS so the other end sees us ready. A pseudo-terminal has no modem lines
// (ENOTTY, or EINVAL on some systems): the line is virtual and there is nothing to drive.
int RaiseModemLines(int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return errno;
  return 0;
}

// Applies at once, without flushing: bytes already queued stay there to be read. tcsetattr
// succeeds when any one change took, so the settings are read back.
int SetAndReadBack(int fd, const termios& wanted, termios& actual) {
  if (::tcsetattr(fd, TCSANOW, &wanted) != 0) return errno;
  if (::tcgetattr(fd, &actual) != 0) return errno;
  return 0;
}

constexpr SettingStep kSteps[] = {SettingStep::Line, SettingStep::Handshake,
                                  SettingStep::ReadTimeouts};

}  // namespace

// One mapping per setting, each a switch over every value: a new enumerator does not compile
// (-Wswitch) until it has its mapping, and a value out of range is refused.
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
  settings.c_iflag &= ~kRawInput;
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~kRawLocal;
  settings.c_cflag |= CREAD | CLOCAL;
}

int TakeRaw(int fd, KeptSettings& kept) {
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return errno;
  kept = KeptSettings{current, {false, false, false}};
  MakeRaw(kept.settings);
  // Raw reads that wait for a byte, until the program says otherwise: a line that comes back
  // with a read timer of its own would otherwise be read empty.
  kept.settings.c_cc[VMIN] = 1;
  kept.settings.c_cc[VTIME] = 0;
  termios actual{};
  return SetAndReadBack(fd, kept.settings, actual);
}

int ApplyStep(int fd, KeptSettings& kept, SettingStep step,
              const std::function<bool(termios&)>& modify) {
  kept.asked[static_cast<int>(step)] = true;
  // Kept: every step as it was asked, whether or not this line took it, so that a line that
  // comes back is asked for all of it again.
  if (!modify(kept.settings)) return EINVAL;
  if (fd < 0) return 0;
  // Given: the line as it is now, with this step's change and every earlier step's as kept,
  // so that whatever someone changed behind our back (stty -F) is given back at the next step,
  // as re-arming blocking reads after every reply is.
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return errno;
  termios wanted = current;
  for (const SettingStep asked : kSteps) {
    if (kept.asked[static_cast<int>(asked)]) CopyStep(asked, kept.settings, wanted);
  }
  bool inForce = true;
  for (const SettingStep asked : kSteps) {
    inForce =
        inForce && (!kept.asked[static_cast<int>(asked)] || StepHolds(asked, wanted, current));
  }
  int code = 0;
  // Settings already in force (re-arming blocking reads after every reply) cost nothing more.
  if (!inForce) {
    termios actual{};
    code = SetAndReadBack(fd, wanted, actual);
    if (code == 0 && !StepHolds(step, wanted, actual)) code = EINVAL;
  }
  if (code == 0 && step == SettingStep::Handshake) code = RaiseModemLines(fd);
  return code;
}

void GiveBackIfChanged(int fd, const KeptSettings& kept) {
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return;
  for (const SettingStep step : kSteps) {
    if (kept.asked[static_cast<int>(step)] && !StepHolds(step, kept.settings, current)) {
      ApplyKept(fd, kept);
      return;
    }
  }
}

std::vector<std::int32_t> ApplyKept(int fd, const KeptSettings& kept) {
  std::vector<std::int32_t> refused;
  termios actual{};
  const int code = SetAndReadBack(fd, kept.settings, actual);
  for (const SettingStep step : kSteps) {
    if (!kept.asked[static_cast<int>(step)]) continue;
    if (code != 0) {
      refused.push_back(code);
    } else if (!StepHolds(step, kept.settings, actual)) {
      refused.push_back(EINVAL);
    } else if (step == SettingStep::Handshake) {
      if (const int raised = RaiseModemLines(fd); raised != 0) refused.push_back(raised);
    }
  }
  return refused;
}
