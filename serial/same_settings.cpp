// Two platform settings compared field by field, never byte by byte: the bytes of a termios or
// a DCB include padding and fields no driver keeps, which differ between two reads of the same
// settings and would make a line that refuses something be asked again and again.
#include "serial/platform_settings.h"

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

namespace {

#ifdef _WIN32
bool SameState(const DCB& one, const DCB& other) {
  // Every field a driver reads; the reserved ones and the record's own length are left out.
  return one.BaudRate == other.BaudRate && one.fBinary == other.fBinary &&
         one.fParity == other.fParity && one.fOutxCtsFlow == other.fOutxCtsFlow &&
         one.fOutxDsrFlow == other.fOutxDsrFlow && one.fDtrControl == other.fDtrControl &&
         one.fDsrSensitivity == other.fDsrSensitivity &&
         one.fTXContinueOnXoff == other.fTXContinueOnXoff && one.fOutX == other.fOutX &&
         one.fInX == other.fInX && one.fErrorChar == other.fErrorChar && one.fNull == other.fNull &&
         one.fRtsControl == other.fRtsControl && one.fAbortOnError == other.fAbortOnError &&
         one.XonLim == other.XonLim && one.XoffLim == other.XoffLim &&
         one.ByteSize == other.ByteSize && one.Parity == other.Parity &&
         one.StopBits == other.StopBits && one.XonChar == other.XonChar &&
         one.XoffChar == other.XoffChar && one.ErrorChar == other.ErrorChar &&
         one.EofChar == other.EofChar && one.EvtChar == other.EvtChar;
}

bool SameTimeouts(const COMMTIMEOUTS& one, const COMMTIMEOUTS& other) {
  return one.ReadIntervalTimeout == other.ReadIntervalTimeout &&
         one.ReadTotalTimeoutMultiplier == other.ReadTotalTimeoutMultiplier &&
         one.ReadTotalTimeoutConstant == other.ReadTotalTimeoutConstant &&
         one.WriteTotalTimeoutMultiplier == other.WriteTotalTimeoutMultiplier &&
         one.WriteTotalTimeoutConstant == other.WriteTotalTimeoutConstant;
}
#else
// The control characters a terminal has; the other slots of c_cc are unused, and c_line (the
// line discipline) is set by TIOCSETD, never by tcsetattr.
constexpr int kControlCharacters[] = {
    VINTR, VQUIT, VERASE, VKILL,    VEOF,     VTIME,   VMIN,   VSTART,
    VSTOP, VSUSP, VEOL,   VREPRINT, VDISCARD, VWERASE, VLNEXT, VEOL2,
#ifdef VSWTC
    VSWTC,
#endif
};

bool SameTerminal(const termios& one, const termios& other) {
  if (one.c_iflag != other.c_iflag || one.c_oflag != other.c_oflag ||
      one.c_cflag != other.c_cflag || one.c_lflag != other.c_lflag ||
      cfgetispeed(&one) != cfgetispeed(&other) || cfgetospeed(&one) != cfgetospeed(&other)) {
    return false;
  }
  for (const int slot : kControlCharacters) {
    if (one.c_cc[slot] != other.c_cc[slot]) return false;
  }
  return true;
}
#endif

}  // namespace

bool SameSettings(const PlatformSettings& one, const PlatformSettings& other) {
#ifdef _WIN32
  return SameState(one.dcb, other.dcb) && SameTimeouts(one.timeouts, other.timeouts);
#else
  // Of the modem lines, only those this end drives: TIOCMGET reads the far end's (CTS, DSR, CD,
  // RI) with them, which move whenever the other end's do, and under hardware flow control RTS
  // is the driver's, dropped whenever its input queue fills.
  if (!SameTerminal(one.terminal, other.terminal) || one.hasModemLines != other.hasModemLines) {
    return false;
  }
  const bool driverHasRts = (one.terminal.c_cflag & CRTSCTS) != 0;
  const int driven = TIOCM_DTR | (driverHasRts ? 0 : TIOCM_RTS);
  return (one.modemLines & driven) == (other.modemLines & driven);
#endif
}
