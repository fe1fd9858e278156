/*
 * Builds the pair in local owners and hands it over only once every step has worked, so a failed
 * call leaves `ends` untouched.
 */
#include "plumbing/pty_ends.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

bool OpenPtyEnds(PtyEnds& ends, PtySlave slave, std::string& error) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  // The order matters: the slave cannot be opened until unlockpt has unlocked it.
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
