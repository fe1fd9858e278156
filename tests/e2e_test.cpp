// The built gatewaysim, run as a user runs it: COM2 points at a pseudo-terminal, the test plays
// the host on the other end and reads the program's console through pipes.
#include <gtest/gtest.h>

#include <cerrno>

#include "serial/serial.h"
#include "tests/expected_trace.h"
#include "tests/launch.h"
#include "tests/unprivileged.h"

namespace {

class GatewaySimTest : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(PtyPair& line) {
    return StartConfigured(line, line.SlavePath());
  }

  PtyPair pty;
};

TEST_F(GatewaySimTest, AnswersAQueryWithTheFirstReply) {
  auto sim = Start(pty);
  pty.Send(kQuery);
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  const std::string expected = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  // The whole trace arrives through the pipe while the program is still in its pause.
  EXPECT_TRUE(sim->WaitForOut(expected)) << sim->Out();
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
  EXPECT_TRUE(sim->Running());
}

TEST_F(GatewaySimTest, ReportsEachNoiseByteThenReadsTheQuery) {
  auto sim = Start(pty);
  pty.Send(Joined({{0x00, 0x11, 0x70, 0xFF}, kQuery}));
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  const std::string expected = kCorruptLine + kCorruptLine + kCorruptLine + kCorruptLine +
                               ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(expected)) << sim->Out();
  EXPECT_EQ(sim->Out(), expected);
}

TEST_F(GatewaySimTest, DropsEveryPacketThatIsNotAQuery) {
  auto sim = Start(pty);
  const Bytes packets = {0xA5, 0x00, 0x00, 0x00, 0x02, 0x29, 0x00,  // a data packet
                         0xA5, 0x34, 0x12, 0x71, 0x01, 0x70,        // type 0x71
                         0xA5, 0xFF, 0xFF, 0x50, 0x00};             // type 'P'
  pty.Send(packets);
  const std::string expected =
      ReaderTrace(0, 0x00, 2) + ReaderTrace(0x1234, 0x71, 1) + ReaderTrace(0xFFFF, 0x50, 0);
  EXPECT_TRUE(sim->WaitForOut(expected)) << sim->Out();
  // Nothing went on the wire, and the query that follows still gets the run's first reply.
  pty.Send(kQuery);
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(expected + ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply)));
  EXPECT_EQ(sim->Out(), expected + ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply));
}

TEST_F(GatewaySimTest, MissingDeviceReportsEveryStepAndKeepsGoing) {
  auto sim = LaunchGatewaySim("/nonexistent/ttyS1");
  ASSERT_TRUE(sim->WaitForErrLines(4)) << sim->Err();
  // The code for a missing device, then one line for each step on the port that never opened.
  const PlatformCodes codes = ExpectedCodes();
  EXPECT_EQ(sim->Err(),
            ErrorLines({codes.missingDevice, codes.notOpen, codes.notOpen, codes.notOpen}));
  ASSERT_TRUE(sim->WaitForOut(kCorruptLine + kCorruptLine + kCorruptLine));
  const std::string out = sim->Out();
  const std::string whole = out.substr(0, out.rfind('\n') + 1);
  for (std::size_t at = 0; at < whole.size(); at += kCorruptLine.size()) {
    ASSERT_EQ(whole.compare(at, kCorruptLine.size(), kCorruptLine), 0) << "at " << at;
  }
  EXPECT_TRUE(sim->Running());
}

// The line is held for the first program, against root (which passes the tty checks) and against
// an ordinary user alike.
TEST_F(GatewaySimTest, SecondLiveInstanceIsRefusedAndTheFirstKeepsTheLine) {
  const PlatformCodes codes = ExpectedCodes();
  if (codes.busy == 0) GTEST_SKIP() << "this platform does not hold a device for one process";
  auto first = Start(pty);
  auto second = LaunchGatewaySim(pty.SlavePath());
  ASSERT_TRUE(second->WaitForErrLines(4)) << second->Err();
  // Busy, then each later step on the port that never opened.
  EXPECT_EQ(second->Err(), ErrorLines({codes.busy, codes.notOpen, codes.notOpen, codes.notOpen}));
  second->Kill();

  pty.GiveToUnprivileged();
  const ScratchDir dir;
  ChildProcess peer(AsUnprivileged({dir.CopyOfProgram(GATEWAYPEER_EXE), pty.SlavePath()}));
  EXPECT_TRUE(peer.WaitForExit().has_value());
  EXPECT_EQ(peer.Err(),
            "gatewaypeer: cannot open " + pty.SlavePath() + ": " + DescribePortError(EBUSY) + "\n");

  pty.Send(kQuery);
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  EXPECT_TRUE(first->WaitForOut(ReplyTrace(kFirstReply)));
  EXPECT_EQ(first->Err(), "");
}

TEST_F(GatewaySimTest, SlowSecondQueryIsAnsweredAfterThePause) {
  auto sim = Start(pty);
  pty.Send(Joined({kQuery, kQuery}));
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  const auto firstReplied = std::chrono::steady_clock::now();
  EXPECT_EQ(pty.Receive(20, 30s), kSecondReply);
  const auto gap = std::chrono::steady_clock::now() - firstReplied;
  EXPECT_GE(gap, 14900ms);
  EXPECT_LT(gap, 20s);
  const std::string expected = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply) +
                               ReaderTrace(0, 0x70, 0) + ReplyTrace(kSecondReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
}

}  // namespace
