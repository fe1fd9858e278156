// Started with standard streams closed (by a service manager or a careless parent), the programs
// must not let their line take a standard descriptor's place: the trace would go down the wire.
#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/expected_trace.h"

namespace {

TEST(ClosedStandardStreams, OnlyTheReplyReachesTheWire) {
  for (const std::vector<int>& closed :
       std::vector<std::vector<int>>{{1}, {0, 1}, {1, 2}, {0, 1, 2}}) {
    PtyPair pty;
    ChildOptions options = ChildOptions().Set("COM2", pty.SlavePath());
    options.closed = closed;
    ChildProcess sim({GATEWAYSIM_EXE}, options);
    ASSERT_TRUE(pty.WaitForSettings(LineConfigured)) << closed.size();
    pty.Send(kQuery);
    EXPECT_EQ(pty.Receive(20), kFirstReply) << closed.size();
    EXPECT_EQ(pty.ReceiveUntilQuiet(200ms), Bytes{}) << closed.size();
    EXPECT_TRUE(sim.Running());
  }
}

TEST(ClosedStandardStreams, PeerSpawnStillGetsTheReply) {
  ChildOptions options;
  options.closed = {1};
  ChildProcess peer({GATEWAYPEER_EXE, "--spawn"}, options);
  const auto status = peer.WaitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << peer.Err();
  EXPECT_EQ(peer.Err(), "");
}

}  // namespace
