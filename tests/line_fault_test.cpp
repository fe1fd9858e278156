// What gatewaysim does when the line misbehaves: the other end hanging up and coming back, mid-
// packet or between packets, and bytes that arrive while it pauses after a reply.
#include <gtest/gtest.h>

#include <thread>

#include "serial/serial.h"
#include "tests/expected_trace.h"
#include "tests/launch.h"
#include "tests/unprivileged.h"

namespace {

class LineFaultTest : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& device) {
    return StartConfigured(pty, device);
  }

  // CPU seconds the process uses over `span`.
  static double CpuOver(ChildProcess& process, std::chrono::milliseconds span) {
    const double before = CpuSeconds(process.Pid());
    std::this_thread::sleep_for(span);
    return CpuSeconds(process.Pid()) - before;
  }

  PtyPair pty;
};

// Every case reaches the line through a link, as a user's socat link= or udev name does, so
// that the line can come back under the same name on a fresh pseudo-terminal.
class HangUpTest : public LineFaultTest {
 protected:
  // Hangs the line up once the program has taken every byte sent. The name points nowhere
  // meanwhile: the old pseudo-terminal's number may go to another test's pair at once.
  void HangUp() {
    ASSERT_TRUE(pty.WaitForPending(0));
    dir.Link("ttyGW", dir / "no-line");
    pty.CloseMaster();
  }

  // Brings the line back under the same name, on a pseudo-terminal nobody has set up, and waits
  // until the program has opened it and set it up itself.
  void ComeBack() {
    dir.Link("ttyGW", fresh.SlavePath());
    ASSERT_TRUE(fresh.WaitForSettings(LineConfigured, 10s));
  }

  ScratchDir dir;
  std::string link = dir.Link("ttyGW", pty.SlavePath());
  PtyPair fresh{PtyPair::Mode::Cooked};
};

TEST_F(HangUpTest, LineAwayIsSilentAndCostsNoCpu) {
  auto sim = Start(link);
  pty.Send({0xA5, 0x01, 0x02, 0x00, 0x02, 0x29, 0x00});
  const std::string read = ReaderTrace(0x0201, 0x00, 2);
  ASSERT_TRUE(sim->WaitForOut(read));
  HangUp();
  EXPECT_LT(CpuOver(*sim, 2s), 0.1);
  sim->WaitForOutSize(read.size() + 1, 100ms);
  EXPECT_EQ(sim->Out(), read);
  EXPECT_EQ(sim->Err(), "");
  EXPECT_TRUE(sim->Running());
}

// The new line starts cooked and echoing: only a program that set it raw again answers with
// exactly the reply's bytes.
TEST_F(HangUpTest, LineThatComesBackIsSetUpAgainAndAnswered) {
  auto sim = Start(link);
  HangUp();
  ComeBack();
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_EQ(fresh.ReceiveUntilQuiet(100ms), Bytes{});
  const std::string expected = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

TEST_F(HangUpTest, PacketCutOffIsCompletedByTheNewLine) {
  auto sim = Start(link);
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

// A pseudo-terminal named by its number is gone for good once it hangs up: the number goes to
// the next pair made, as likely as not someone's terminal window, which is not ours to take.
TEST_F(LineFaultTest, PseudoTerminalNamedByNumberIsNotTakenAgain) {
  auto line = std::make_unique<PtyPair>();
  const std::string name = line->SlavePath();
  auto sim = StartConfigured(*line, name);
  line.reset();
  // Pairs made (and held, so that each takes a new number) until one gets the old number: the
  // kernel frees it a moment after the last close.
  std::vector<std::unique_ptr<PtyPair>> others;
  while (others.size() < 100 && (others.empty() || others.back()->SlavePath() != name)) {
    std::this_thread::sleep_for(10ms);
    others.push_back(std::make_unique<PtyPair>());
  }
  if (others.back()->SlavePath() != name) {
    GTEST_SKIP() << "the kernel did not hand out " << name << " again";
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(LineConfigured(others.back()->Settings()));
  CSerial other;
  EXPECT_EQ(other.Open(name.c_str()), 0);
  EXPECT_EQ(sim->Err(), "");
  EXPECT_TRUE(sim->Running());
}

TEST_F(HangUpTest, LineThatComesBackHeldByAnotherIsWaitedFor) {
  auto sim = Start(link);
  HangUp();
  // Someone else holds the new line: the program keeps looking, quietly, until it is free.
  CSerial other;
  ASSERT_EQ(other.Open(fresh.SlavePath().c_str()), 0);
  dir.Link("ttyGW", fresh.SlavePath());
  EXPECT_LT(CpuOver(*sim, 500ms), 0.1);
  EXPECT_FALSE(LineConfigured(fresh.Settings()));
  other.Close();
  ASSERT_TRUE(fresh.WaitForSettings(LineConfigured, 10s));
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_EQ(sim->Err(), "");
}

TEST_F(LineFaultTest, SlowBytesSentDuringThePauseAreReadAfterItInOrder) {
  auto sim = Start(pty.SlavePath());
  pty.Send(kQuery);
  ASSERT_EQ(pty.Receive(20), kFirstReply);
  const auto replied = std::chrono::steady_clock::now();
  const std::string first = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  ASSERT_TRUE(sim->WaitForOut(first));

  pty.Send(Joined({{0xA5, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02},  // a data packet
                   {0x5A},                                      // noise
                   {0xA5, 0x07, 0x00, 0x41, 0x03, 0x70, 0xA5, 0x00},
                   kQuery}));
  const std::string after = ReaderTrace(0, 0x00, 2) + kCorruptLine + ReaderTrace(0x0007, 0x41, 3) +
                            ReaderTrace(0, 0x70, 0) + ReplyTrace(kSecondReply);
  EXPECT_EQ(pty.Receive(20, 30s), kSecondReply);
  EXPECT_GE(std::chrono::steady_clock::now() - replied, 14900ms);
  ASSERT_TRUE(sim->WaitForOut(first + after));
  EXPECT_EQ(sim->Out(), first + after);
}

}  // namespace
