#include <gtest/gtest.h>

#include <vector>

#include "simulator/pause.h"
#include "simulator/query_reply.h"
#include "simulator/random_source.h"
#include "simulator/receive_loop.h"
#include "simulator/report_error.h"
#include "tests/expected_trace.h"
#include "tests/port_on_pty.h"
#include "tests/trace_capture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

TEST(ReportError, PrintsOnlyFailures) {
  struct Case {
    std::int32_t result;
    std::int32_t code;
    bool reported;
    const char* text;
  };
  for (const Case& c :
       {Case{0, 0, false, ""}, Case{0, 5, false, ""}, Case{2, 2, true, "Win32 Error Code: 2\n"},
        Case{16, 16, true, "Win32 Error Code: 16\n"},
        Case{-1, -2147483647 - 1, true, "Win32 Error Code: -2147483648\n"}}) {
    CaptureStderr();
    const bool reported = ReportError(c.result, c.code);
    EXPECT_EQ(GetCapturedStderr(), c.text);
    EXPECT_EQ(reported, c.reported);
  }
}

TEST(NextDraw, FollowsTheSeededSequence) {
  RandomSource random;
  std::vector<int> draws;
  for (int i = 0; i < 10; ++i) draws.push_back(NextDraw(random));
  EXPECT_EQ(draws,
            (std::vector<int>{41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464}));
}

// A fake clock that moves on by `step` at every reading.
struct SteppingClock {
  static constexpr std::chrono::milliseconds kStart{1000000};
  std::chrono::milliseconds now = kStart;
  std::chrono::milliseconds step{1};
  MillisecondClock AsClock() {
    return [this] { return now += step; };
  }
  // Fake time gone by since the first reading.
  std::chrono::milliseconds Passed() const { return now - kStart - step; }
};

// A pause ends as soon as its length has passed on the clock, and not before.
TEST(Pause, LastsItsLengthOnTheClock) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds length;
    milliseconds step;
    milliseconds passed;
  };
  for (const Case& c : {Case{milliseconds(15000), milliseconds(10), milliseconds(15000)},
                        Case{milliseconds(15000), milliseconds(7), milliseconds(15001)},
                        Case{milliseconds(1), milliseconds(1000), milliseconds(1000)},
                        Case{milliseconds(0), milliseconds(1), milliseconds(1)}}) {
    SteppingClock clock{.step = c.step};
    Pause(c.length, clock.AsClock());
    EXPECT_EQ(clock.Passed(), c.passed) << c.length.count() << " by " << c.step.count();
  }
}

class ReplyTest : public PortOnPtyTest {
 protected:
  RandomSource random;
  SteppingClock clock{.step = std::chrono::milliseconds(1000)};
};

TEST_F(ReplyTest, FirstTwoRepliesOfARun) {
  const ReplyTiming timing{ReplyPause, clock.AsClock()};
  for (const Bytes* expected : {&kFirstReply, &kSecondReply}) {
    TraceCapture trace;
    ReplyToQuery(port, random, timing);
    EXPECT_EQ(trace.Take(), ReplyTrace(*expected));
    EXPECT_EQ(pty.Receive(20), *expected);
  }
  // Each reply paused 15 s on the clock; the second pause's first reading is one step on.
  EXPECT_EQ(clock.Passed(), 2 * ReplyPause + clock.step);
  EXPECT_EQ(pty.ReceiveUntilQuiet(50ms), Bytes{});
}

TEST_F(ReplyTest, FirstTenRepliesAsWrittenDown) {
  const ReplyTiming timing{std::chrono::milliseconds(0), clock.AsClock()};
  for (const ReplyValues& values : kFirstTenReplies) {
    const Bytes expected = ReplyBytes(values);
    TraceCapture trace;
    ReplyToQuery(port, random, timing);
    EXPECT_EQ(trace.Take(), ReplyTrace(expected));
    EXPECT_EQ(pty.Receive(20), expected) << "mote " << values.moteid;
  }
}

TEST_F(ReplyTest, LoopAnswersQueriesAndOnlyQueries) {
  const ReplyTiming timing{std::chrono::milliseconds(0), clock.AsClock()};
  const Bytes dataPacket = {0xA5, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02};
  const Bytes otherPacket = {0xA5, 0x01, 0x00, 0x33, 0x00};
  const Bytes queryWithPayload = {0xA5, 0x00, 0x00, 0x70, 0x03, 0x09, 0x08, 0x07};
  Bytes line = {0x7E};
  for (const Bytes* part : {&dataPacket, &otherPacket, &queryWithPayload}) {
    line.insert(line.end(), part->begin(), part->end());
  }
  pty.Send(line);

  TraceCapture trace;
  for (int pass = 0; pass < 4; ++pass) ReceiveOnePacket(port, random, timing);
  EXPECT_EQ(trace.Take(), kCorruptLine + ReaderTrace(0, 0x00, 2) + ReaderTrace(0x0001, 0x33, 0) +
                              ReaderTrace(0, 0x70, 3) + ReplyTrace(kFirstReply));
  // Only the query was answered, and its payload did not change the reply.
  EXPECT_EQ(pty.ReceiveUntilQuiet(100ms), kFirstReply);
}

}  // namespace
