#include "serial/platform_settings.h"

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

namespace {

#ifdef _WIN32
// A read that may wait for ever is made of slices of this long: ReadFile returns with every
// byte asked for, or at the slice's end with what has come, and the port reads on after. Between
// slices it checks that its device is still there: a read waiting for ever on a device that has
// gone may never return (Wine leaves one waiting on a hung-up terminal).
constexpr DWORD kReadSliceMs = 100;
constexpr COMMTIMEOUTS kBlockingTimeouts{0, 0, kReadSliceMs, 0, 0};
#else
// Raw: no signal, flow-control or line-editing characters, no CR/LF translation, no stripping,
// no echo; output untouched.
constexpr tcflag_t kRawInput =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t kRawLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kSoftwareFlow = IXON | IXOFF | IXANY;
#endif

// Raw: bytes pass untouched both ways, from the moment the line is ours; reads wait for a byte
// until the program says otherwise (a line that comes back with a read timer of its own would
// otherwise be read empty).
void StoreRaw(PlatformSettings& settings) {
#ifdef _WIN32
  // Binary mode; line errors do not abort later reads and writes; NUL bytes are data.
  settings.dcb.fBinary = TRUE;
  settings.dcb.fNull = FALSE;
  settings.dcb.fAbortOnError = FALSE;
  settings.timeouts = kBlockingTimeouts;
#else
  settings.terminal.c_iflag &= ~kRawInput;
  settings.terminal.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.terminal.c_lflag &= ~kRawLocal;
  // The receiver on, and the modem status lines not gating reading.
  settings.terminal.c_cflag |= CREAD | CLOCAL;
  settings.terminal.c_cc[VMIN] = 1;
  settings.terminal.c_cc[VTIME] = 0;
#endif
}

// One mapping per setting, each a switch over every value: a new enumerator does not compile
// (-Wswitch) until it has its mapping on both platforms, and a value out of range is refused.
bool Store(LineSettings::Baudrate baudrate, PlatformSettings& settings) {
  switch (baudrate) {
    case LineSettings::Baudrate::Baud9600:
#ifdef _WIN32
      settings.dcb.BaudRate = CBR_9600;
      return true;
#else
      return cfsetispeed(&settings.terminal, B9600) == 0 &&
             cfsetospeed(&settings.terminal, B9600) == 0;
#endif
  }
  return false;
}

bool Store(LineSettings::DataBits dataBits, PlatformSettings& settings) {
  switch (dataBits) {
    case LineSettings::DataBits::Eight:
#ifdef _WIN32
      settings.dcb.ByteSize = 8;
#else
      settings.terminal.c_cflag = (settings.terminal.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8;
#endif
      return true;
  }
  return false;
}

bool Store(LineSettings::Parity parity, PlatformSettings& settings) {
  switch (parity) {
    case LineSettings::Parity::None:
      // No parity bit is sent or checked.
#ifdef _WIN32
      settings.dcb.Parity = NOPARITY;
      settings.dcb.fParity = FALSE;
#else
      settings.terminal.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
      settings.terminal.c_iflag &= ~static_cast<tcflag_t>(INPCK);
#endif
      return true;
  }
  return false;
}

bool Store(LineSettings::StopBits stopBits, PlatformSettings& settings) {
  switch (stopBits) {
    case LineSettings::StopBits::One:
#ifdef _WIN32
      settings.dcb.StopBits = ONESTOPBIT;
#else
      settings.terminal.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
#endif
      return true;
  }
  return false;
}

// Hardware handshaking: output waits on CTS, and the driver drops RTS while it cannot take
// input. Windows also gates output on DSR and drives DTR by the same handshake; Linux has no
// DSR-gated output, so there DSR is no part of it and DTR is simply raised. Software flow
// control stays off either way so that 0x11 and 0x13 are data; and DTR and RTS are raised so
// that the other end sees us ready.
bool Store(LineSettings::Handshake handshake, PlatformSettings& settings) {
#ifdef _WIN32
  DCB& dcb = settings.dcb;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  switch (handshake) {
    case LineSettings::Handshake::Off:
      dcb.fOutxCtsFlow = FALSE;
      dcb.fOutxDsrFlow = FALSE;
      dcb.fDtrControl = DTR_CONTROL_ENABLE;
      dcb.fRtsControl = RTS_CONTROL_ENABLE;
      return true;
    case LineSettings::Handshake::Hardware:
      dcb.fOutxCtsFlow = TRUE;
      dcb.fOutxDsrFlow = TRUE;
      dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
      dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
      return true;
  }
#else
  settings.terminal.c_iflag &= ~kSoftwareFlow;
  settings.modemLines = TIOCM_DTR | TIOCM_RTS;
  switch (handshake) {
    case LineSettings::Handshake::Off:
      settings.terminal.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      return true;
    case LineSettings::Handshake::Hardware:
      settings.terminal.c_cflag |= CRTSCTS;
      return true;
  }
#endif
  return false;
}

// A blocking read waits for at least one byte with no inter-byte timer; Read() loops for the
// rest.
bool Store(LineSettings::ReadTimeout timeout, PlatformSettings& settings) {
  switch (timeout) {
    case LineSettings::ReadTimeout::Blocking:
#ifdef _WIN32
      settings.timeouts = kBlockingTimeouts;
#else
      settings.terminal.c_cc[VMIN] = 1;
      settings.terminal.c_cc[VTIME] = 0;
#endif
      return true;
  }
  return false;
}

// What each part sets, compared. Windows: every field a part writes, except DSR-gated output
// and the DTR and RTS handshake modes, which Wine's serial driver, on which the Windows build is
// tested, cannot keep on a Linux terminal and reads back as plain flow on CTS with DTR and RTS
// raised. Linux: the flags each part writes, and DTR raised where the line has modem lines (RTS
// is the driver's to drop while it cannot take input).
bool RawHolds(const PlatformSettings& wanted, const PlatformSettings& actual, bool timers) {
#ifdef _WIN32
  const bool sameTimeouts =
      wanted.timeouts.ReadIntervalTimeout == actual.timeouts.ReadIntervalTimeout &&
      wanted.timeouts.ReadTotalTimeoutMultiplier == actual.timeouts.ReadTotalTimeoutMultiplier &&
      wanted.timeouts.ReadTotalTimeoutConstant == actual.timeouts.ReadTotalTimeoutConstant;
  return wanted.dcb.fBinary == actual.dcb.fBinary && (!timers || sameTimeouts);
#else
  const termios& w = wanted.terminal;
  const termios& a = actual.terminal;
  return (w.c_iflag & kRawInput) == (a.c_iflag & kRawInput) &&
         (w.c_oflag & OPOST) == (a.c_oflag & OPOST) &&
         (w.c_lflag & kRawLocal) == (a.c_lflag & kRawLocal) &&
         (w.c_cflag & (CREAD | CLOCAL)) == (a.c_cflag & (CREAD | CLOCAL)) &&
         (!timers || (w.c_cc[VMIN] == a.c_cc[VMIN] && w.c_cc[VTIME] == a.c_cc[VTIME]));
#endif
}

bool FormatHolds(const PlatformSettings& wanted, const PlatformSettings& actual) {
#ifdef _WIN32
  const DCB& w = wanted.dcb;
  const DCB& a = actual.dcb;
  return w.BaudRate == a.BaudRate && w.ByteSize == a.ByteSize && w.Parity == a.Parity &&
         w.StopBits == a.StopBits && w.fParity == a.fParity;
#else
  const termios& w = wanted.terminal;
  const termios& a = actual.terminal;
  constexpr tcflag_t kControl = CSIZE | PARENB | PARODD | CSTOPB;
  return cfgetispeed(&w) == cfgetispeed(&a) && cfgetospeed(&w) == cfgetospeed(&a) &&
         (w.c_cflag & kControl) == (a.c_cflag & kControl) &&
         (w.c_iflag & INPCK) == (a.c_iflag & INPCK);
#endif
}

bool HandshakeHolds(const PlatformSettings& wanted, const PlatformSettings& actual) {
#ifdef _WIN32
  const DCB& w = wanted.dcb;
  const DCB& a = actual.dcb;
  return w.fOutxCtsFlow == a.fOutxCtsFlow && w.fDsrSensitivity == a.fDsrSensitivity &&
         w.fOutX == a.fOutX && w.fInX == a.fInX;
#else
  const termios& w = wanted.terminal;
  const termios& a = actual.terminal;
  const bool dtr = !actual.hasModemLines || (actual.modemLines & TIOCM_DTR) != 0;
  return (w.c_cflag & CRTSCTS) == (a.c_cflag & CRTSCTS) &&
         (w.c_iflag & kSoftwareFlow) == (a.c_iflag & kSoftwareFlow) && dtr;
#endif
}

bool ReadsHold(const PlatformSettings& wanted, const PlatformSettings& actual) {
#ifdef _WIN32
  return wanted.timeouts.ReadIntervalTimeout == actual.timeouts.ReadIntervalTimeout &&
         wanted.timeouts.ReadTotalTimeoutMultiplier == actual.timeouts.ReadTotalTimeoutMultiplier &&
         wanted.timeouts.ReadTotalTimeoutConstant == actual.timeouts.ReadTotalTimeoutConstant;
#else
  return wanted.terminal.c_cc[VMIN] == actual.terminal.c_cc[VMIN] &&
         wanted.terminal.c_cc[VTIME] == actual.terminal.c_cc[VTIME];
#endif
}

}  // namespace

bool Derive(const LineSettings& wanted, const PlatformSettings& original,
            PlatformSettings& derived) {
  derived = original;
  StoreRaw(derived);
  bool mapped = true;
  if (const auto& format = wanted.format) {
    mapped = Store(format->baudrate, derived) && Store(format->dataBits, derived) &&
             Store(format->parity, derived) && Store(format->stopBits, derived);
  }
  if (wanted.handshake) mapped = Store(*wanted.handshake, derived) && mapped;
  if (wanted.reads) mapped = Store(*wanted.reads, derived) && mapped;
  return mapped;
}

SettingsDifference Compare(const LineSettings& wanted, const PlatformSettings& readBack) {
  // What the line would have, asked from where it is now: the parts compared are then exactly
  // what was asked for.
  PlatformSettings expected;
  if (!Derive(wanted, readBack, expected)) return EveryPartAsked(wanted);
  SettingsDifference difference;
  difference.raw = !RawHolds(expected, readBack, !wanted.reads);
  difference.format = wanted.format && !FormatHolds(expected, readBack);
  difference.handshake = wanted.handshake && !HandshakeHolds(expected, readBack);
  difference.reads = wanted.reads && !ReadsHold(expected, readBack);
  return difference;
}
