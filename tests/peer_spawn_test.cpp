// gatewaypeer's --spawn, and the devices it refuses: the Linux build only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "serial/serial.h"
#include "tests/expected_trace.h"
#include "tests/peer_expected.h"
#include "tests/process_scan.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

TEST(PeerDevice, UnusableDevicesFailClearly) {
  PtyPair pty;
  CSerial holder;
  ASSERT_EQ(holder.Open(pty.SlavePath().c_str()), 0);
  struct Case {
    std::string device;
    std::string message;
  };
  for (const Case& c : {
           Case{"/nonexistent/tty", "cannot open /nonexistent/tty: no such device (error 2)"},
           Case{"/dev/null", "cannot open /dev/null: not a serial device (error 25)"},
           Case{"/dev/ptmx", "cannot open /dev/ptmx: not a serial device (error 25)"},
           Case{pty.SlavePath(),
                "cannot open " + pty.SlavePath() + ": busy: another program holds it (error 16)"},
           Case{"COM9", "cannot open COM9 (/nonexistent/com9): no such device (error 2)"},
           Case{"/tmp", "cannot open /tmp: Is a directory (error 21)"},
       }) {
    auto peer = Peer({c.device}, ChildOptions().Set("COM9", "/nonexistent/com9"));
    EXPECT_EQ(ExitCode(*peer), 1) << c.device;
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + c.message + "\n");
  }
}

// A device the user may not open, as an ordinary user meets it.
TEST(PeerDevice, DeviceWithoutPermissionFailsClearly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device nobody may open";
  PtyPair pty;
  chmod(pty.SlavePath().c_str(), 0600);
  ScratchDir dir;
  ChildProcess peer(AsUnprivileged({dir.CopyOfProgram(GATEWAYPEER_EXE), pty.SlavePath()}));
  EXPECT_EQ(ExitCode(peer), 1);
  EXPECT_EQ(peer.Err(),
            "gatewaypeer: cannot open " + pty.SlavePath() + ": permission denied (error 13)\n");
}

TEST(PeerSpawn, SimulatorThatCannotStartFailsClearly) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  for (const Case& c : {
           Case{{"--spawn", "--simulator", "/nonexistent/gatewaysim"},
                "cannot start the simulator /nonexistent/gatewaysim: No such file or directory"},
           Case{{"--spawn", "--simulator", "/dev/null"},
                "cannot start the simulator /dev/null: Permission denied"},
       }) {
    auto peer = Peer(c.arguments);
    EXPECT_EQ(ExitCode(*peer), 1) << c.message;
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + c.message + "\n");
  }
}

// A simulator that ends is noticed at once, not at the time-out.
TEST(PeerSpawn, SimulatorThatEndsIsReportedAtOnce) {
  ScratchDir dir;
  const std::string killed = dir / "killed.sh";
  std::ofstream(killed) << "#!/bin/sh\nkill -9 $$\n";
  std::filesystem::permissions(killed, std::filesystem::perms::owner_all);
  struct Case {
    std::string simulator;
    std::string message;
  };
  for (const Case& c : {
           Case{"/bin/true", "reply 1: the simulator exited with status 0"},
           Case{"/bin/false", "reply 1: the simulator exited with status 1"},
           Case{killed, "reply 1: the simulator was killed by signal 9 (Killed)"},
       }) {
    const auto started = std::chrono::steady_clock::now();
    auto peer = Peer({"--spawn", "--timeout", "20", "--simulator", c.simulator});
    EXPECT_EQ(ExitCode(*peer), 1) << c.message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.message;
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + c.message + "\n");
  }
}

TEST(PeerSpawn, ShowsTheSimulatorsTraceAndTheDecodedReply) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("gatewaypeer-spawn-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  std::filesystem::copy_file(GATEWAYSIM_EXE, directory / "gatewaysim",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(GATEWAYPEER_EXE, directory / "gatewaypeer",
                             std::filesystem::copy_options::overwrite_existing);
  ChildProcess peer({(directory / "gatewaypeer").string(), "--spawn"},
                    ChildOptions().Unset("COM2"));
  const auto status = peer.WaitForExit(10s);
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << peer.Err();
  EXPECT_EQ(MaskLatency(peer.Out()),
            ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply) + kFirstDecoded);
  EXPECT_EQ(peer.Err(), "");
}

TEST(PeerSpawn, SlowFirstTwoRepliesOfARun) {
  auto peer = Peer({"--spawn", "--queries", "2", "--json"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitCode(*peer, 40s), 0) << peer->Err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(MaskLatency(peer->Out()), kFirstJson + kSecondJson);
  // With --json the simulator's trace goes to standard error.
  EXPECT_EQ(peer->Err(), ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply) +
                             ReaderTrace(0, 0x70, 0) + ReplyTrace(kSecondReply));
}

struct EarlyEnd {
  const char* name;
  bool wrapper;    // the simulator runs under a script that does not exec it
  bool stopped;    // the simulator is stopped (SIGSTOP) when the peer dies
  int maxDelayMs;  // the peer is killed at a random moment up to this long after its start
  bool nohup;      // the peer is started with SIGHUP ignored, as nohup and some CI runners do
};

void PrintTo(const EarlyEnd& c, std::ostream* out) {
  *out << c.name;
}

class PeerKilledTest : public testing::TestWithParam<EarlyEnd> {
 protected:
  // Orphans come to us rather than to init, so that every one of them is reaped here.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

TEST_P(PeerKilledTest, NoSimulatorOutlivesThePeer) {
  const EarlyEnd& c = GetParam();
  ScratchDir dir;
  std::string simulator = GATEWAYSIM_EXE;
  if (c.wrapper) {
    simulator = dir / "wrapper.sh";
    std::ofstream(simulator) << "#!/bin/sh\n'" << GATEWAYSIM_EXE << "'\necho the simulator ended\n";
    std::filesystem::permissions(simulator, std::filesystem::perms::owner_all);
  }
  std::mt19937 random(20261222);
  for (int run = 0; run < 25; ++run) {
    const std::string marker =
        "GATEWAYSIM_TEST_RUN=" + std::to_string(getpid()) + "-" + std::to_string(run);
    std::vector<std::string> command = {GATEWAYPEER_EXE, "--spawn", "--simulator", simulator};
    if (c.nohup) command.insert(command.begin(), "nohup");
    ChildProcess peer(
        command, ChildOptions().Set("GATEWAYSIM_TEST_RUN", marker.substr(marker.find('=') + 1)));
    if (c.stopped) {
      // Stop the simulator once it is one, and its wrapper with it. A child not yet past its
      // exec is still its parent: the peer, or a shell that vforked it, which waits for that
      // exec with every signal blocked. Stopped there, it would be the shell's own bug that
      // no hang-up can end, and not a simulator at all.
      std::vector<pid_t> started;
      WaitUntil(
          [&] {
            started = AliveWithMarker(marker);
            return std::any_of(started.begin(), started.end(),
                               [](pid_t pid) { return ProcessName(pid) == "gatewaysim"; });
          },
          5s);
      for (const pid_t pid : started) {
        if (ProcessName(pid) != "gatewaypeer") kill(pid, SIGSTOP);
      }
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<>(0, c.maxDelayMs * 1000)(random)));
    peer.Kill();
    std::vector<pid_t> left;
    WaitUntil([&] { return (left = AliveWithMarker(marker)).empty(); }, 5s, 5ms);
    for (const pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_EQ(left.size(), 0u) << "run " << run;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spawn, PeerKilledTest,
    testing::Values(EarlyEnd{"InItsFirstMilliseconds", false, false, 10, false},
                    EarlyEnd{"UnderAWrapperScript", true, false, 30, false},
                    EarlyEnd{"WhileTheSimulatorIsStopped", false, true, 5, false},
                    EarlyEnd{"UnderAWrapperWhileStopped", true, true, 5, false},
                    // The hang-up's SIGHUP still ends the simulator: it is
                    // started with every signal at its default.
                    EarlyEnd{"WithHangUpIgnored", false, false, 30, true},
                    EarlyEnd{"UnderAWrapperWithHangUpIgnored", true, false, 30, true},
                    EarlyEnd{"StoppedWithHangUpIgnored", false, true, 5, true}),
    [](const testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

}  // namespace
