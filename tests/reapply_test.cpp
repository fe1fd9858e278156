// Reapply's decision over a line of plain records that refuses hardware flow control, as a
// pseudo-terminal or a driver without it does: it is given its settings once, and not again
// after each read that takes read settings of its own for its length, until it changes.
#include <gtest/gtest.h>

#include <functional>

#include "serial/reapply_over.h"

namespace {

// A line that keeps whatever it is given except what it refuses, and counts what it is given.
struct RecordLine {
  PlatformSettings held;
  bool refusesHardwareFlow = true;
  int writes = 0;

  std::int32_t Read(PlatformSettings& now) const {
    now = held;
    return 0;
  }
  std::int32_t Write(const PlatformSettings&, const PlatformSettings& next) {
    ++writes;
    held = next;
    if (refusesHardwareFlow) held.terminal.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    return 0;
  }
  std::int32_t PutBackReads(const PlatformSettings& before) {
    held.terminal.c_cc[VMIN] = before.terminal.c_cc[VMIN];
    held.terminal.c_cc[VTIME] = before.terminal.c_cc[VTIME];
    return 0;
  }
};

// A cooked terminal at 9600 8N1, as a line is found.
PlatformSettings Cooked() {
  PlatformSettings settings;
  termios& t = settings.terminal;
  t.c_iflag = ICRNL | IXON;
  t.c_oflag = OPOST;
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ICANON | ECHO | ISIG;
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  return settings;
}

LineSettings Wanted() {
  LineSettings wanted;
  wanted.format =
      LineSettings::Format{LineSettings::Baudrate::Baud9600, LineSettings::DataBits::Eight,
                           LineSettings::Parity::None, LineSettings::StopBits::One};
  wanted.handshake = LineSettings::Handshake::Hardware;
  wanted.reads = LineSettings::ReadTimeout::Blocking;
  return wanted;
}

TEST(ReapplyOver, AReadsOwnSettingsPutBackAreNoChangeOfTheLine) {
  constexpr int kReads = 5;
  struct Case {
    const char* what;
    bool refusesHardwareFlow;
    // What else changes on the line during each read, behind our back.
    std::function<void(PlatformSettings&)> meanwhile;
    int writes;  // after it was set up and read kReads times
  };
  const Case cases[] = {
      {"a line that refuses part of its settings", true, [](PlatformSettings&) {}, 1},
      {"a line that takes all of them", false, [](PlatformSettings&) {}, 1},
      {"a refusing line made canonical during each read", true,
       [](PlatformSettings& s) { s.terminal.c_lflag |= ICANON; }, 1 + kReads},
      {"a line made canonical during each read", false,
       [](PlatformSettings& s) { s.terminal.c_lflag |= ICANON; }, 1 + kReads},
  };
  const LineSettings wanted = Wanted();
  for (const Case& c : cases) {
    RecordLine line{Cooked(), c.refusesHardwareFlow};
    SettingsMemory memory;
    memory.original = line.held;
    const Applied opened = ReapplyOver(line, memory, wanted);
    EXPECT_EQ(opened.refused.handshake, c.refusesHardwareFlow) << c.what;
    for (int read = 0; read < kReads; ++read) {
      PlatformSettings before;
      ASSERT_EQ(line.Read(before), 0);
      // A timed read's own: give up after half a second without a byte.
      line.held.terminal.c_cc[VMIN] = 0;
      line.held.terminal.c_cc[VTIME] = 5;
      const int got = ReadUnderOwnSettings(line, memory, wanted, before, [&] {
        c.meanwhile(line.held);
        return 7;
      });
      EXPECT_EQ(got, 7) << c.what;
      EXPECT_EQ(line.held.terminal.c_cc[VMIN], 1) << c.what << ", read " << read;
      EXPECT_EQ(line.held.terminal.c_cc[VTIME], 0) << c.what << ", read " << read;
      EXPECT_EQ(line.held.terminal.c_lflag & ICANON, 0U) << c.what << ", read " << read;
    }
    EXPECT_EQ(line.writes, c.writes) << c.what;
  }
}

}  // namespace
