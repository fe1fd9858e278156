#include "plumbing/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Deadline, MillisecondsRoundedUpForPoll) {
  struct Case {
    Clock::duration left;
    int ms;
  };
  const Case cases[] = {
      {-milliseconds(5), 0},
      {Clock::duration::zero(), 0},
      {nanoseconds(1), 1},
      {milliseconds(1), 1},
      {milliseconds(1) + nanoseconds(1), 2},
      {milliseconds(1500), 1500},
      {std::chrono::hours(24 * 365), INT_MAX},
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(MsUntil(now + c.left, now), c.ms) << c.left.count() << " ns";
  }
  EXPECT_EQ(MsUntil(Clock::time_point::max(), now), INT_MAX);
}

}  // namespace
