// Each program holds its line for itself for exactly as long as it lives, however it ends. Run as
// an ordinary user: root is exempt from the tty checks that stop everyone else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/unprivileged.h"

namespace {

class ExclusiveUseTest : public testing::Test {
 protected:
  void SetUp() override {
    pty.GiveToUnprivileged();
    pty.SetCooked();
  }

  // gatewaysim as an ordinary user on the pair's slave.
  std::unique_ptr<ChildProcess> StartSimulator() {
    return std::make_unique<ChildProcess>(AsUnprivileged({simulator}),
                                          ChildOptions().Set("COM2", pty.SlavePath()));
  }

  // Waits until the program has set the line up.
  bool Configured() { return pty.WaitForSettings(LineConfigured, 30s); }

  // The line answers a query with the run's first reply, and the program says nothing else.
  void Answers(ChildProcess& sim) {
    ASSERT_TRUE(Configured()) << sim.Err();
    pty.Send(kQuery);
    EXPECT_EQ(pty.Receive(20), kFirstReply);
    EXPECT_TRUE(sim.WaitForOut(ReplyTrace(kFirstReply))) << sim.Out();
    EXPECT_EQ(sim.Err(), "");
  }

  ScratchDir dir;
  const std::string simulator = dir.CopyOfProgram(GATEWAYSIM_EXE);
  const std::string peer = dir.CopyOfProgram(GATEWAYPEER_EXE);
  // The test holds both ends throughout, as socat and a host under test hold theirs.
  PtyPair pty;
};

struct Ending {
  const char* name;
  bool peer;  // gatewaypeer held the line first, else gatewaysim
  int signal;
};

void PrintTo(const Ending& ending, std::ostream* out) {
  *out << ending.name;
}

class RestartTest : public ExclusiveUseTest, public testing::WithParamInterface<Ending> {};

TEST_P(RestartTest, NextSimulatorStartsCleanOnTheSameLine) {
  const Ending& ending = GetParam();
  std::unique_ptr<ChildProcess> first;
  if (ending.peer) {
    first = std::make_unique<ChildProcess>(AsUnprivileged({peer, pty.SlavePath()}));
    ASSERT_TRUE(Configured()) << first->Err();
    EXPECT_EQ(pty.Receive(kQuery.size()), kQuery);
  } else {
    first = StartSimulator();
    ASSERT_TRUE(Configured()) << first->Err();
  }
  // So that the next program's own set-up can be seen.
  pty.SetCooked();
  kill(first->Pid(), ending.signal);
  const auto status = first->WaitForExit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), ending.signal);

  auto next = StartSimulator();
  Answers(*next);
}

INSTANTIATE_TEST_SUITE_P(Endings, RestartTest,
                         testing::Values(Ending{"SimulatorKilled", false, SIGKILL},
                                         Ending{"SimulatorTerminated", false, SIGTERM},
                                         Ending{"PeerKilled", true, SIGKILL},
                                         Ending{"PeerTerminated", true, SIGTERM}),
                         [](const testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
