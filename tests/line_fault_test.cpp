// What gatewaysim does when the line misbehaves: the other end going away mid-packet or between
// packets, and bytes that arrive while it pauses after a reply.
#include <gtest/gtest.h>

#include <thread>

#include "tests/expected_trace.h"
#include "tests/launch.h"

namespace {

// Whole lines of the output after `from`, each the corrupt-packet line.
::testing::AssertionResult OnlyCorruptLinesAfter(const std::string& out, std::size_t from) {
  const std::size_t end = out.rfind('\n') + 1;
  if (end <= from) return ::testing::AssertionFailure() << "no corrupt-packet lines";
  for (std::size_t at = from; at < end; at += kCorruptLine.size()) {
    if (out.compare(at, kCorruptLine.size(), kCorruptLine) != 0) {
      return ::testing::AssertionFailure() << "at byte " << at << ": " << out.substr(at, 80);
    }
  }
  return ::testing::AssertionSuccess();
}

class LineFaultTest : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(ChildOptions options = {}) {
    auto sim = LaunchGatewaySim(pty.SlavePath(), std::move(options));
    EXPECT_TRUE(pty.WaitForSettings(LineConfigured, 30s)) << sim->Err();
    return sim;
  }

  PtyPair pty;
};

// A read that fails yields no start byte, so a line that has gone away gives the corrupt-packet
// line on every pass, as a port that never opened does; the program stays up.
TEST_F(LineFaultTest, HangUpMidPacketEndsThePacketZeroFilledThenEveryReadFails) {
  auto sim = Start();
  pty.Send({0xA5, 0x34});
  // The start byte is in and the first address byte taken before the line drops.
  ASSERT_TRUE(sim->WaitForOut("Reading header (4 bytes)...\n"));
  ASSERT_TRUE(pty.WaitForPending(0));
  pty.CloseMaster();
  const std::string cutOff = ReaderTrace(0x0000, 0x00, 0);
  ASSERT_TRUE(sim->WaitForOut(cutOff + kCorruptLine + kCorruptLine)) << sim->Out();
  EXPECT_EQ(sim->Out().compare(0, cutOff.size(), cutOff), 0) << sim->Out();
  EXPECT_TRUE(OnlyCorruptLinesAfter(sim->Out(), cutOff.size()));
  EXPECT_EQ(sim->Err(), "");
  EXPECT_TRUE(sim->Running());
}

TEST_F(LineFaultTest, HangUpBetweenPacketsLosesNothingAlreadyRead) {
  auto sim = Start();
  pty.Send({0xA5, 0x01, 0x02, 0x00, 0x02, 0x29, 0x00});
  const std::string read = ReaderTrace(0x0201, 0x00, 2);
  ASSERT_TRUE(sim->WaitForOut(read));
  pty.CloseMaster();
  ASSERT_TRUE(sim->WaitForOut(read + kCorruptLine + kCorruptLine)) << sim->Out();
  EXPECT_EQ(sim->Out().compare(0, read.size(), read), 0);
  EXPECT_TRUE(OnlyCorruptLinesAfter(sim->Out(), read.size()));
  EXPECT_TRUE(sim->Running());
}

// Blocked on the line it costs nothing; once the line has gone it loops without pause.
TEST_F(LineFaultTest, CpuIsNilWhileWaitingAndFullOnceTheLineIsGone) {
  ChildOptions quiet;
  quiet.stdoutPath = "/dev/null";
  auto sim = Start(quiet);
  const auto cpuOver = [&](std::chrono::milliseconds span) {
    const double before = CpuSeconds(sim->Pid());
    std::this_thread::sleep_for(span);
    return CpuSeconds(sim->Pid()) - before;
  };
  EXPECT_LT(cpuOver(2s), 0.1);
  pty.CloseMaster();
  EXPECT_GT(cpuOver(2s), 1.0);
  EXPECT_TRUE(sim->Running());
}

TEST_F(LineFaultTest, SlowBytesSentDuringThePauseAreReadAfterItInOrder) {
  auto sim = Start();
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
