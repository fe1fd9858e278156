// The Windows build's line life under Wine: the terminal behind the prefix's COM2 hangs up, and
// a new one comes behind the same link. Wine never fails a read on a hung-up terminal (it waits
// for ever, spinning), so only a port that asks after its device between slices of reading
// sees the line go, lets it go and finds the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "tests/expected_trace.h"
#include "tests/launch.h"
#include "tests/wait_until.h"

namespace {

class WineLineTest : public testing::Test {
 protected:
  // Points COM2 at `target` in one step, as a udev rule or socat's link= does.
  static void PointCom2At(const std::string& target) {
    const std::filesystem::path link = std::filesystem::path(WINE_PREFIX) / "dosdevices" / "com2";
    const std::filesystem::path staged = link.string() + ".new";
    std::filesystem::remove(staged);
    std::filesystem::create_symlink(target, staged);
    std::filesystem::rename(staged, link);
  }

  // Hangs the line up once the program has taken every byte sent. COM2 points nowhere
  // meanwhile: the old terminal's number may go to another test's pair at once.
  void HangUp() {
    ASSERT_TRUE(pty.WaitForPending(0));
    PointCom2At(std::string(WINE_PREFIX) + "/no-line");
    pty.CloseMaster();
  }

  // Brings the line back behind COM2 on a terminal nobody has set up, and waits until the
  // program has opened it and set it up itself.
  void ComeBack() {
    PointCom2At(fresh.SlavePath());
    ASSERT_TRUE(fresh.WaitForSettings(LineConfigured, 10s));
  }

  // The device number of the terminal behind `path`.
  static dev_t DeviceOf(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_rdev : 0;
  }

  // Whether process `pid` has the terminal numbered `device` open. By number: a terminal whose
  // master has closed has no name left.
  static bool HoldsOpen(pid_t pid, dev_t device) {
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
      struct stat status {};
      if (stat(fd.path().c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
          status.st_rdev == device) {
        return true;
      }
    }
    return false;
  }

  // CPU seconds the process uses over `span`.
  static double CpuOver(ChildProcess& process, std::chrono::milliseconds span) {
    const double before = CpuSeconds(process.Pid());
    std::this_thread::sleep_for(span);
    return CpuSeconds(process.Pid()) - before;
  }

  PtyPair pty;
  PtyPair fresh{PtyPair::Mode::Cooked};
};

// Reading in slices costs nothing worth measuring on a line that stays quiet.
TEST_F(WineLineTest, QuietLineCostsNoCpu) {
  auto sim = StartConfigured(pty, pty.SlavePath());
  EXPECT_LT(CpuOver(*sim, 2s), 0.1);
  pty.Send(kQuery);
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply)));
  EXPECT_EQ(sim->Err(), "");
}

TEST_F(WineLineTest, LineAwayIsSilentAndCostsNoCpu) {
  auto sim = StartConfigured(pty, pty.SlavePath());
  pty.Send({0xA5, 0x01, 0x02, 0x00, 0x02, 0x29, 0x00});
  const std::string read = ReaderTrace(0x0201, 0x00, 2);
  ASSERT_TRUE(sim->WaitForOut(read));
  const dev_t line = DeviceOf(pty.SlavePath());
  ASSERT_TRUE(HoldsOpen(sim->Pid(), line));
  HangUp();
  // The slice under way when the line goes spins in Wine's read until it ends; from the moment
  // the port has let its line go, it costs nothing.
  ASSERT_TRUE(WaitUntil([&] { return !HoldsOpen(sim->Pid(), line); }, 5s));
  EXPECT_LT(CpuOver(*sim, 2s), 0.1);
  sim->WaitForOutSize(read.size() + 1, 100ms);
  EXPECT_EQ(sim->Out(), read);
  EXPECT_EQ(sim->Err(), "");
  EXPECT_TRUE(sim->Running());
}

// The new line starts cooked and echoing: only a program that set it raw again answers with
// exactly the reply's bytes.
TEST_F(WineLineTest, LineThatComesBackIsSetUpAgainAndAnswered) {
  auto sim = StartConfigured(pty, pty.SlavePath());
  // Once the program reads, every step of setting the line up is over: a line that hangs up
  // during one fails that step (reading the comm state back), which is not what this is about.
  pty.Send({0x00});
  ASSERT_TRUE(sim->WaitForOut(kCorruptLine));
  HangUp();
  ComeBack();
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_EQ(fresh.ReceiveUntilQuiet(100ms), Bytes{});
  const std::string expected = kCorruptLine + ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

TEST_F(WineLineTest, PacketCutOffIsCompletedByTheNewLine) {
  auto sim = StartConfigured(pty, pty.SlavePath());
  pty.Send({0xA5, 0x34});
  ASSERT_TRUE(sim->WaitForOut("Reading header (4 bytes)...\n"));
  HangUp();
  ComeBack();
  fresh.Send({0x12, 0x70, 0x00});
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  const std::string expected = ReaderTrace(0x1234, 0x70, 0) + ReplyTrace(kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

}  // namespace
