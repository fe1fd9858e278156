// Two settings read back from a line are the same when every field a driver keeps is: the
// bytes between and beyond them (padding, the line discipline, unused control characters)
// differ from one read to the next and say nothing.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstring>
#include <functional>

#include "serial/platform_settings.h"

namespace {

// Raw 9600 8N1 with DTR and RTS raised, built over memory filled with `fill`, so that whatever
// lies outside the fields is that byte.
PlatformSettings RawSettings(unsigned char fill) {
  PlatformSettings settings;
  std::memset(&settings.terminal, fill, sizeof settings.terminal);
  termios& t = settings.terminal;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_lflag = 0;
  for (const int slot : {VINTR, VQUIT, VERASE, VKILL, VEOF, VTIME, VMIN, VSWTC, VSTART, VSTOP,
                         VSUSP, VEOL, VREPRINT, VDISCARD, VWERASE, VLNEXT, VEOL2}) {
    t.c_cc[slot] = 0;
  }
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  settings.hasModemLines = true;
  settings.modemLines = TIOCM_DTR | TIOCM_RTS;
  return settings;
}

TEST(SameSettings, ComparesEveryFieldADriverKeepsAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void(PlatformSettings&)> change;
    bool same;
    tcflag_t bothHave = 0;  // flags both settings have, before the change
  };
  const Case cases[] = {
      {"nothing changed", [](PlatformSettings&) {}, true},
      {"another line discipline", [](PlatformSettings& s) { s.terminal.c_line = N_HDLC; }, true},
      {"an unused control character", [](PlatformSettings& s) { s.terminal.c_cc[NCCS - 1] = 0x5a; },
       true},
      {"software flow control on", [](PlatformSettings& s) { s.terminal.c_iflag |= IXON; }, false},
      {"output processing on", [](PlatformSettings& s) { s.terminal.c_oflag |= OPOST; }, false},
      {"hardware flow control on", [](PlatformSettings& s) { s.terminal.c_cflag |= CRTSCTS; },
       false},
      {"canonical", [](PlatformSettings& s) { s.terminal.c_lflag |= ICANON; }, false},
      {"a read timer", [](PlatformSettings& s) { s.terminal.c_cc[VTIME] = 5; }, false},
      {"a read minimum of none", [](PlatformSettings& s) { s.terminal.c_cc[VMIN] = 0; }, false},
      {"an end-of-file character", [](PlatformSettings& s) { s.terminal.c_cc[VEOF] = 4; }, false},
      {"a stop character", [](PlatformSettings& s) { s.terminal.c_cc[VSTOP] = 0x13; }, false},
      {"another speed", [](PlatformSettings& s) { cfsetospeed(&s.terminal, B38400); }, false},
      {"another input speed", [](PlatformSettings& s) { cfsetispeed(&s.terminal, B38400); }, false},
      {"DTR dropped", [](PlatformSettings& s) { s.modemLines = TIOCM_RTS; }, false},
      {"RTS dropped", [](PlatformSettings& s) { s.modemLines = TIOCM_DTR; }, false},
      {"RTS dropped by the driver, under hardware flow control",
       [](PlatformSettings& s) { s.modemLines = TIOCM_DTR; }, true, CRTSCTS},
      // What the far end drives (TIOCMGET reads it with our own lines) is no setting of ours:
      // a line that refused something is not asked again each time its CTS moves.
      {"the far end's CTS raised", [](PlatformSettings& s) { s.modemLines |= TIOCM_CTS; }, true},
      {"the far end's DSR, CD and RI raised",
       [](PlatformSettings& s) { s.modemLines |= TIOCM_DSR | TIOCM_CD | TIOCM_RI; }, true},
      {"no modem lines", [](PlatformSettings& s) { s.hasModemLines = false; }, false},
  };
  for (const Case& c : cases) {
    PlatformSettings zeroed = RawSettings(0x00);
    // The other filled with other bytes wherever no field is: the same settings read twice.
    PlatformSettings other = RawSettings(0xff);
    zeroed.terminal.c_cflag |= c.bothHave;
    other.terminal.c_cflag |= c.bothHave;
    c.change(other);
    EXPECT_EQ(SameSettings(zeroed, other), c.same) << c.what;
    EXPECT_EQ(SameSettings(other, zeroed), c.same) << c.what;
  }
}

}  // namespace
