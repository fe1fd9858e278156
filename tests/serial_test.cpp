// The serial layer against a real pseudo-terminal pair.
#include "serial/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "tests/port_on_pty.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

using SerialTest = PortOnPtyTest;

TEST_F(SerialTest, SetsRaw9600EightNOneWithRtsCts) {
  const termios settings = pty.Settings();
  EXPECT_EQ(cfgetispeed(&settings), B9600);
  EXPECT_EQ(cfgetospeed(&settings), B9600);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_NE(settings.c_cflag & CREAD, 0u);
  EXPECT_NE(settings.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(settings.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_cc[VMIN], 1);
  EXPECT_EQ(settings.c_cc[VTIME], 0);
}

TEST_F(SerialTest, HandshakingOffClearsRtsCts) {
  ASSERT_EQ(port.SetupHandshaking(CSerial::Handshake::Off), 0);
  EXPECT_EQ(pty.Settings().c_cflag & CRTSCTS, 0u);
}

TEST_F(SerialTest, ControlBytesPassUntouchedBothWays) {
  // CR, ^C, LF, XON, XOFF, DEL, ^Z, ^D: each would be eaten or changed by a cooked line.
  const Bytes special = {0x0D, 0x03, 0x0A, 0x11, 0x13, 0x7F, 0x1A, 0x04, 0x00, 0xFF};
  pty.Send(special);
  Bytes received(special.size());
  ASSERT_EQ(port.Read(received.data(), received.size()), 0);
  EXPECT_EQ(received, special);

  ASSERT_EQ(port.Write(special.data(), special.size()), 0);
  EXPECT_EQ(pty.Receive(special.size()), special);
  EXPECT_EQ(pty.ReceiveUntilQuiet(50ms), Bytes{});  // nothing echoed or added
}

TEST(SerialSetup, LineSetupAloneLetsFlowControlBytesThrough) {
  // Without SetupHandshaking, XON and XOFF must still be data, not flow control.
  PtyPair pty;
  CSerial port;
  ASSERT_EQ(port.Open(pty.SlavePath().c_str()), 0);
  termios cooked = pty.Settings();
  cooked.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(tcsetattr(pty.Master(), TCSANOW, &cooked), 0);
  ASSERT_EQ(port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight, CSerial::Parity::None,
                       CSerial::StopBits::One),
            0);
  const Bytes flowControl = {0x11, 0x13, 0x11};
  pty.Send(flowControl);
  Bytes received(flowControl.size());
  ASSERT_EQ(port.Read(received.data(), received.size(), nullptr, 2000), 0);
  EXPECT_EQ(received, flowControl);
}

TEST_F(SerialTest, ReadWaitsForEveryByteAskedFor) {
  std::thread peer([this] {
    pty.Send({1, 2, 3});
    std::this_thread::sleep_for(100ms);
    pty.Send({4, 5, 6});
  });
  Bytes received(5);
  std::size_t count = 0;
  EXPECT_EQ(port.Read(received.data(), received.size(), &count), 0);
  peer.join();
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(received, (Bytes{1, 2, 3, 4, 5}));
  // The sixth byte stays queued for the next read.
  std::uint8_t next = 0;
  EXPECT_EQ(port.Read(&next, 1), 0);
  EXPECT_EQ(next, 6);
}

TEST_F(SerialTest, ZeroByteReadReturnsAtOnce) {
  std::size_t count = 99;
  EXPECT_EQ(port.Read(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(port.GetLastError(), 0);
}

TEST_F(SerialTest, FiniteReadGivesUpWithWhatArrived) {
  pty.Send({7, 8});
  Bytes received(4, 0);
  std::size_t count = 0;
  EXPECT_EQ(port.Read(received.data(), received.size(), &count, 100), ETIMEDOUT);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(received, (Bytes{7, 8, 0, 0}));
  EXPECT_EQ(port.GetLastError(), ETIMEDOUT);
}

TEST_F(SerialTest, HangUpEndsATimedReadWithAnError) {
  pty.Send({9});
  pty.CloseMaster();
  std::uint8_t byte = 0;
  // A byte that arrived before the hang-up may or may not survive it; after it, reads fail.
  std::int32_t result = port.Read(&byte, 1, nullptr, 1000);
  if (result == 0) result = port.Read(&byte, 1, nullptr, 1000);
  EXPECT_EQ(result, EIO);
  EXPECT_EQ(port.GetLastError(), EIO);
  EXPECT_EQ(port.Read(&byte, 1, nullptr, 1000), EIO);
  EXPECT_EQ(port.Write(&byte, 1), EIO);
  // The device is let go at once.
  EXPECT_FALSE(port.IsOpen());
}

// A line reached by name that hangs up and comes back, as a socat link= or udev name does.
class LineByNameTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(port.Open(dir.Link("tty", first.SlavePath()).c_str()), 0);
    ASSERT_EQ(port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight,
                         CSerial::Parity::None, CSerial::StopBits::One),
              0);
    ASSERT_EQ(port.SetupHandshaking(CSerial::Handshake::Hardware), 0);
  }

  ScratchDir dir;
  PtyPair first;
  PtyPair second{PtyPair::Mode::Cooked};
  CSerial port;
};

TEST_F(LineByNameTest, UnlimitedReadRidesOutAHangUpWithEverySetting) {
  // Sent bytes reach the line a moment later, and a hang-up drops any not there yet; so only
  // once they are queued on the line does an empty queue mean the port has read them.
  first.Send({1, 2});
  ASSERT_TRUE(first.WaitForPending(2));
  std::thread line([this] {
    // Whatever fails here, the line comes back with the rest, so that the read below ends.
    EXPECT_TRUE(first.WaitForPending(0));
    dir.Link("tty", second.SlavePath());
    first.CloseMaster();
    EXPECT_TRUE(second.WaitForSettings(LineConfigured));
    second.Send({3, 4});
  });
  Bytes received(4);
  std::size_t count = 0;
  EXPECT_EQ(port.Read(received.data(), received.size(), &count), 0);
  line.join();
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(received, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(port.GetLastError(), 0);
  // Set up as before, and held: the new line is this port's alone.
  EXPECT_TRUE(LineConfigured(second.Settings()));
  CSerial other;
  EXPECT_EQ(other.Open(second.SlavePath().c_str()), EBUSY);
}

TEST_F(LineByNameTest, WhileTheLineIsAwaySettingsWaitForItAndWritesFail) {
  dir.Link("tty", dir / "no-line");
  first.CloseMaster();
  std::uint8_t byte = 0x5A;
  EXPECT_EQ(port.Read(&byte, 1, nullptr, 1000), EIO);
  EXPECT_EQ(port.Write(&byte, 1), EIO);
  // Taken now, applied when the line is back.
  EXPECT_EQ(port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking), 0);
  dir.Link("tty", second.SlavePath());
  std::thread line([this] {
    EXPECT_TRUE(second.WaitForSettings(LineConfigured));
    second.Send({7});
  });
  EXPECT_EQ(port.Read(&byte, 1), 0);
  line.join();
  EXPECT_EQ(byte, 7);
  const termios settings = second.Settings();
  EXPECT_TRUE(LineConfigured(settings));
  EXPECT_EQ(settings.c_cc[VMIN], 1);
  EXPECT_EQ(settings.c_cc[VTIME], 0);
  EXPECT_EQ(port.Write(&byte, 1), 0);
  EXPECT_EQ(second.Receive(1), Bytes{7});
}

std::vector<std::int32_t> refusals;
void HearRefusal(std::int32_t code) {
  refusals.push_back(code);
}

// The line comes back as a port that will not take hardware handshaking (an administrator has
// locked it off): it is used all the same, and the refusal is heard of once, as at start-up.
TEST_F(LineByNameTest, LineThatRefusesASettingIsUsedAndTheRefusalHeardOfOnce) {
  if (!second.LockHandshakingOff()) {
    GTEST_SKIP() << "locking a terminal's settings needs CAP_SYS_ADMIN";
  }
  refusals.clear();
  port.ReportRefusalsTo(HearRefusal);
  port.SetReopenInterval(5ms);
  dir.Link("tty", second.SlavePath());
  first.CloseMaster();
  std::thread line([&] {
    EXPECT_TRUE(second.WaitForSettings([](const termios& settings) {
      return (settings.c_lflag & (ECHO | ICANON)) == 0 && settings.c_cc[VMIN] == 1;
    }));
    second.Send({7, 8});
  });
  Bytes received(2);
  EXPECT_EQ(port.Read(received.data(), received.size()), 0);
  line.join();
  EXPECT_EQ(received, (Bytes{7, 8}));
  EXPECT_EQ(refusals, std::vector<std::int32_t>{EINVAL});
  // Held, and not let go and taken again: the line is this port's, and its reads go on.
  EXPECT_EQ(port.State(), LineState::Open);
  CSerial other;
  EXPECT_EQ(other.Open(second.SlavePath().c_str()), EBUSY);
  second.Send({9});
  std::uint8_t byte = 0;
  EXPECT_EQ(port.Read(&byte, 1), 0);
  EXPECT_EQ(byte, 9);
  EXPECT_EQ(refusals, std::vector<std::int32_t>{EINVAL});
}

// A link to a link (COM2 names a link of the user's own to socat's link=): socat started again
// makes its link anew, and the kernel hands the new pair the old number. That is the line back.
TEST(LineByName, LinkToALinkComesBackWhenTheInnerLinkIsMadeAnew) {
  ScratchDir dir;
  auto line = std::make_unique<PtyPair>();
  const std::string number = line->SlavePath();
  dir.Link("socat-link", number);
  CSerial port;
  port.SetReopenInterval(5ms);
  ASSERT_EQ(port.Open(dir.Link("tty", dir / "socat-link").c_str()), 0);
  ASSERT_EQ(port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking), 0);
  line.reset();
  std::unique_ptr<PtyPair> again;
  std::thread socat([&] {
    std::vector<std::unique_ptr<PtyPair>> others;
    MakePairsUntilTheNumberReturns(number, PtyPair::Mode::Cooked, others);
    again = std::move(others.back());
    dir.Link("socat-link", again->SlavePath());
    EXPECT_TRUE(again->WaitForSettings(
        [](const termios& settings) { return (settings.c_lflag & ICANON) == 0; }));
    again->Send({0x42});
  });
  std::uint8_t byte = 0;
  EXPECT_EQ(port.Read(&byte, 1), 0);
  socat.join();
  EXPECT_EQ(byte, 0x42);
  if (again->SlavePath() != number) {
    std::printf("note: the kernel handed out %s, not %s again\n", again->SlavePath().c_str(),
                number.c_str());
  }
}

// Anyone may read and write a line's settings: `stty min 0` from another shell makes a read
// return nothing. That is no hang-up: the line gets its settings back and is read on.
TEST_F(SerialTest, ReadThatReturnsNothingIsNoHangUp) {
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(other, &settings), 0);
  settings.c_cc[VMIN] = 0;
  ASSERT_EQ(tcsetattr(other, TCSANOW, &settings), 0);
  close(other);
  std::thread peer([this] {
    EXPECT_TRUE(pty.WaitForSettings([](const termios& now) { return now.c_cc[VMIN] == 1; }, 5s));
    pty.Send({0x00, 0x11});
  });
  Bytes received(2);
  EXPECT_EQ(port.Read(received.data(), received.size()), 0);
  peer.join();
  EXPECT_EQ(received, (Bytes{0x00, 0x11}));
  EXPECT_EQ(port.State(), LineState::Open);
  EXPECT_TRUE(LineConfigured(pty.Settings()));
}

// Any program may change the line's settings behind our back; re-arming blocking reads, as
// the reply does after each answer, gives back every setting asked for, not only the read timer.
TEST_F(SerialTest, ReArmingGivesBackEverySettingChangedBehindItsBack) {
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(other, &settings), 0);
  settings.c_lflag |= ICANON | ECHO;
  settings.c_iflag |= ICRNL;
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &settings), 0);
  close(other);
  ASSERT_FALSE(LineConfigured(pty.Settings()));
  EXPECT_EQ(port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking), 0);
  const termios now = pty.Settings();
  EXPECT_TRUE(LineConfigured(now));
  EXPECT_EQ(now.c_iflag & ICRNL, 0u);
  pty.Send({0x0D, 0x41});
  Bytes received(2);
  EXPECT_EQ(port.Read(received.data(), received.size(), nullptr, 1000), 0);
  EXPECT_EQ(received, (Bytes{0x0D, 0x41}));
}

// A line made cooked while the port waits for bytes would hold them for ever (no line end
// comes): the waiting read looks at the line now and then and gives its settings back.
TEST_F(SerialTest, ReadWaitingForBytesGivesBackSettingsChangedBehindItsBack) {
  port.SetReopenInterval(5ms);
  std::thread peer([this] {
    const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    EXPECT_EQ(tcgetattr(other, &settings), 0);
    settings.c_lflag |= ICANON | ECHO;
    EXPECT_EQ(tcsetattr(other, TCSANOW, &settings), 0);
    close(other);
    pty.Send({0xA5, 0x00});
  });
  Bytes received(2);
  EXPECT_EQ(port.Read(received.data(), received.size()), 0);
  peer.join();
  EXPECT_EQ(received, (Bytes{0xA5, 0x00}));
  EXPECT_TRUE(LineConfigured(pty.Settings()));
}

// `stty -F LINE icanon echo` while a query waits unread: a canonical read would hand the
// query over as a line and drop its final NUL (taken for a line's end). The line is made raw
// again before anything is read, and the query is read whole.
TEST_F(SerialTest, QueryWaitingUnreadWhenTheLineIsMadeCanonicalIsReadWhole) {
  const Bytes query = {0xA5, 0x00, 0x00, 0x70, 0x00};
  pty.Send(query);
  ASSERT_TRUE(pty.WaitForPending(static_cast<int>(query.size())));
  pty.ChangeSettings([](termios& settings) { settings.c_lflag |= ICANON | ECHO | ISIG; });
  Bytes received(query.size());
  std::size_t got = 0;
  EXPECT_EQ(port.Read(received.data(), received.size(), &got, 2000), 0);
  EXPECT_EQ(got, query.size());
  EXPECT_EQ(received, query);
  EXPECT_TRUE(LineConfigured(pty.Settings()));
  EXPECT_EQ(pty.ReceiveUntilQuiet(50ms), Bytes{});  // nothing echoed
}

// `stty -F LINE ixon`, then an XOFF (0x13) from the host: the kernel stops the line's output,
// and a write would wait for ever for the XON that the host never sends (0x13 is data to it).
// The blocked write gives the line its settings back within the interval, and output flows.
TEST_F(SerialTest, WriteStoppedByFlowControlSetBehindItsBackGoesOut) {
  port.SetReopenInterval(20ms);
  pty.ChangeSettings([](termios& settings) { settings.c_iflag |= IXON; });
  // The XOFF stops output as it arrives; the byte after it shows that it has arrived.
  pty.Send({0x13, 0x41});
  ASSERT_TRUE(pty.WaitForPending(1));
  const Bytes reply = {0x27, 0xA5, 0x00, 0x11, 0x13};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_EQ(port.Write(reply.data(), reply.size()), 0);
    written = true;
  });
  EXPECT_EQ(pty.Receive(reply.size(), 5s), reply);
  // A write that never ends is let go for the test to end: XON from the host.
  if (!WaitUntil([&] { return written.load(); }, 5s)) pty.Send({0x11});
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(pty.Settings().c_iflag & IXON, 0u);
}

// A slip for a pair's name: /dev/ptmx opens a new master whose other end nobody knows, and the
// program would wait there for ever. Refused as a device that is no serial line, unopened.
TEST(SerialOpen, RefusesAPseudoTerminalMaster) {
  ScratchDir dir;
  for (const std::string& device : {std::string("/dev/ptmx"), dir.Link("tty", "/dev/ptmx")}) {
    CSerial port;
    EXPECT_EQ(port.Open(device.c_str()), ENOTTY) << device;
    EXPECT_FALSE(port.IsOpen()) << device;
  }
}

// udev's /dev/serial/by-id names are links relative to their own folder: they are followed
// from there, wherever the program was started.
TEST(LineByName, RelativeLinkIsFollowedFromItsOwnFolder) {
  ScratchDir dir;
  PtyPair line;
  dir.Link("ttyGW", line.SlavePath());
  ASSERT_EQ(mkdir((dir / "by-id").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../ttyGW", (dir / "by-id/port0").c_str()), 0);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  CSerial port;
  const std::int32_t opened = port.Open((dir / "by-id/port0").c_str());
  ASSERT_EQ(chdir(here), 0);
  ASSERT_EQ(opened, 0);
  line.Send({0x42});
  std::uint8_t byte = 0;
  EXPECT_EQ(port.Read(&byte, 1, nullptr, 1000), 0);
  EXPECT_EQ(byte, 0x42);
}

// A line hung up from its own side (vhangup) while its pair lives on is the same line: it is
// taken back, though its number and link are as they were.
TEST(LineByName, LineHungUpWhileItsPairLivesOnIsTakenBack) {
  ScratchDir dir;
  PtyPair line;
  CSerial port;
  port.SetReopenInterval(5ms);
  ASSERT_EQ(port.Open(dir.Link("tty", line.SlavePath()).c_str()), 0);
  ASSERT_EQ(port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking), 0);
  const int other = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  if (ioctl(other, TIOCVHANGUP) != 0) {
    close(other);
    GTEST_SKIP() << "hanging a terminal up needs CAP_SYS_ADMIN";
  }
  close(other);
  std::thread peer([&] {
    // Held again: the port has taken it back (the pair's own open of it is hung up too, so
    // its settings are read through a fresh open).
    EXPECT_TRUE(WaitUntil(
        [&] {
          const int probe = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
          const bool held = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0;
          if (probe >= 0) close(probe);
          return held;
        },
        5s));
    line.Send({0x43});
  });
  std::uint8_t byte = 0;
  EXPECT_EQ(port.Read(&byte, 1), 0);
  peer.join();
  EXPECT_EQ(byte, 0x43);
}

TEST_F(SerialTest, WritesEveryByteOfALongBuffer) {
  Bytes data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::size_t written = 0;
  std::thread writer([&] { EXPECT_EQ(port.Write(data.data(), data.size(), &written), 0); });
  const Bytes received = pty.Receive(data.size());
  writer.join();
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(received, data);
}

TEST_F(SerialTest, SecondOpenOfAHeldDeviceIsBusy) {
  CSerial second;
  EXPECT_EQ(second.Open(pty.SlavePath().c_str()), EBUSY);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.GetLastError(), EBUSY);
  // The first keeps its line.
  const std::uint8_t byte = 0x5A;
  EXPECT_EQ(port.Write(&byte, 1), 0);
  EXPECT_EQ(pty.Receive(1), Bytes{0x5A});
}

TEST_F(SerialTest, ClosedDeviceCanBeOpenedAgain) {
  EXPECT_EQ(port.Close(), 0);
  EXPECT_FALSE(port.IsOpen());
  CSerial again;
  EXPECT_EQ(again.Open(pty.SlavePath().c_str()), 0);
  EXPECT_EQ(port.Open(pty.SlavePath().c_str()), EBUSY);
}

TEST(SerialOpen, RefusesWhatIsNotATerminal) {
  char path[] = "/tmp/gatewaysim-notatty-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* device;
    std::int32_t expected;
  };
  for (const Case& c : {Case{"/dev/null", ENOTTY}, Case{path, ENOTTY},
                        Case{"/nonexistent/ttyS9", ENOENT}, Case{"/tmp", EISDIR}}) {
    CSerial port;
    EXPECT_EQ(port.Open(c.device), c.expected) << c.device;
    EXPECT_FALSE(port.IsOpen()) << c.device;
    EXPECT_EQ(port.GetLastError(), c.expected) << c.device;
  }
  unlink(path);
}

// Only a character device is opened at all: opening a FIFO, even to find that it is no
// terminal, would release a writer waiting for a reader, and its data would be lost.
TEST(SerialOpen, NeverOpensWhatIsNotACharacterDevice) {
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> released{false};
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    released = true;
    if (fd >= 0) close(fd);
  });
  CSerial port;
  EXPECT_EQ(port.Open(fifo.c_str()), ENOTTY);
  EXPECT_EQ(port.Open(dir.Link("tty", fifo).c_str()), ENOTTY);
  EXPECT_FALSE(WaitUntil([&] { return released.load(); }, 200ms));
  // Let the writer go: a reader of our own, opened and closed.
  close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
  EXPECT_TRUE(released);
}

TEST(SerialClosed, EveryOperationFailsAtOnce) {
  CSerial port;
  std::uint8_t byte = 0;
  const std::vector<std::pair<const char*, std::function<std::int32_t()>>> operations = {
      {"Setup",
       [&] {
         return port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight,
                           CSerial::Parity::None, CSerial::StopBits::One);
       }},
      {"SetupHandshaking", [&] { return port.SetupHandshaking(CSerial::Handshake::Hardware); }},
      {"SetupReadTimeouts", [&] { return port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking); }},
      {"Read", [&] { return port.Read(&byte, 1); }},
      {"Write", [&] { return port.Write(&byte, 1); }},
      {"Close", [&] { return port.Close(); }},
  };
  for (const auto& [name, operation] : operations) {
    EXPECT_EQ(operation(), EBADF) << name;
    EXPECT_EQ(port.GetLastError(), EBADF) << name;
  }
}

// The port opened on a line that someone had set up before: cooked, at 38400 baud.
class PortOnCookedPtyTest : public PortOnPtyTest {
 protected:
  PortOnCookedPtyTest() {
    pty.SetCooked();
    pty.SetSpeed(B38400);
    found = pty.Settings();
  }

  termios found{};
};

// A line opened by name is given back the settings it was found with when it is closed, and
// on request at any time before (a program ending on a signal): a cooked terminal at 38400 is
// left cooked at 38400, not raw at 9600. Our own pair has nothing to give back.
TEST_F(PortOnCookedPtyTest, CloseGivesTheLineBackTheSettingsItWasFoundWith) {
  ASSERT_EQ(cfgetospeed(&found), B38400);
  ASSERT_NE(found.c_lflag & ICANON, 0u);
  ASSERT_NE(SettingsChanged(found, pty.Settings()), "");
  EXPECT_EQ(port.RestoreOriginalSettings(), 0);
  EXPECT_EQ(SettingsChanged(found, pty.Settings()), "");
  // Only the line changed: the port is still open, and takes its settings again.
  EXPECT_TRUE(port.IsOpen());
  ASSERT_EQ(port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight, CSerial::Parity::None,
                       CSerial::StopBits::One),
            0);
  ASSERT_EQ(SettingsChanged(found, pty.Settings()), "speed c_iflag c_oflag c_cflag c_lflag");
  EXPECT_EQ(port.Close(), 0);
  EXPECT_EQ(SettingsChanged(found, pty.Settings()), "");

  std::string otherEnd;
  ASSERT_EQ(port.OpenPseudoTerminal(otherEnd), 0);
  EXPECT_EQ(port.RestoreOriginalSettings(), 0);
  EXPECT_EQ(port.Close(), 0);
}

}  // namespace
