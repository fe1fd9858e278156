#include "plumbing/pty_ends.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

bool OpenPtyEnds(PtyEnds& ends, PtySlave slave, std::string& error) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
      ::ptsname_r(master.Get(), name, sizeof name) != 0) {
    error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  UniqueFd opened;
  if (slave != PtySlave::kNotOpened) {
    opened.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!opened.Valid()) {
      error = std::string("cannot open ") + name + ": " + std::strerror(errno);
      return false;
    }
    if (slave == PtySlave::kRaw) MakeRaw(opened.Get());
    if (slave == PtySlave::kLine && !MakeLine(opened.Get())) {
      error = std::string("cannot set up ") + name + ": " + std::strerror(errno);
      return false;
    }
  }
  ends.master = std::move(master);
  ends.slave = std::move(opened);
  ends.slaveName = name;
  return true;
}

void MakeRaw(int terminal) {
  termios settings{};
  ::tcgetattr(terminal, &settings);
  ::cfmakeraw(&settings);
  // cfmakeraw turns off XON/XOFF but leaves hardware flow control as it was, so that bit is
  // cleared separately.
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  ::tcsetattr(terminal, TCSANOW, &settings);
}

bool MakeLine(int terminal) {
  termios settings{};
  if (::tcgetattr(terminal, &settings) != 0) return false;
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
  settings.c_cflag |= CREAD | CLOCAL;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  ::cfsetispeed(&settings, B9600);
  ::cfsetospeed(&settings, B9600);
  if (::tcsetattr(terminal, TCSANOW, &settings) != 0) return false;
  // tcsetattr says yes when any one change took: what matters is read back.
  termios taken{};
  if (::tcgetattr(terminal, &taken) != 0) return false;
  constexpr tcflag_t kLineFlags = CSIZE | PARENB | CSTOPB | CREAD | CLOCAL | CRTSCTS;
  if ((taken.c_cflag & kLineFlags) != (settings.c_cflag & kLineFlags) ||
      ::cfgetispeed(&taken) != B9600 || ::cfgetospeed(&taken) != B9600 ||
      (taken.c_lflag & (ICANON | ECHO)) != 0) {
    errno = EINVAL;
    return false;
  }
  return true;
}
