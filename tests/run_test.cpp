// gatewaysim-run run as a user runs it: host software (a pyserial program, shell commands)
// against the real gatewaysim on a virtual null-modem, with nothing left behind afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/process_scan.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

const std::string kHostSaysFirstReply =
    "mote 41: channel 1 = 69, channel 2 = 0, channel 3 = 34, channel 4 = 67\n";

class RunTest : public testing::Test {
 protected:
  // Orphans come to us rather than to init, so that every one of them is reaped here.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void TearDown() override {
    // Whatever way the run ended: no simulator left, and nothing left in the temporary folder.
    EXPECT_TRUE(NoSimulatorLeft()) << "the simulator outlived the run";
    if (!keepsTemporaryFiles) {
      EXPECT_TRUE(std::filesystem::is_empty(temporary.Path())) << "left in " << temporary.Path();
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::unique_ptr<ChildProcess> Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), GATEWAYSIM_RUN_EXE);
    return std::make_unique<ChildProcess>(
        arguments,
        ChildOptions().Set("TMPDIR", temporary.Path()).Set("GATEWAYSIM_TEST_RUN", marker));
  }

  // Waits a little for the run's simulator to go. Then ends whatever of the run is left, such as
  // a command whose wrapper was killed (it is the user's, and outlives the wrapper by design).
  bool NoSimulatorLeft() {
    const bool none = WaitUntil([&] { return Simulators().empty(); }, 5s, 5ms);
    for (const pid_t pid : AliveWithMarker(Tag())) kill(pid, SIGKILL);
    return none;
  }

  std::string Tag() const { return "GATEWAYSIM_TEST_RUN=" + marker; }

  std::vector<pid_t> Simulators() const {
    std::vector<pid_t> found;
    for (const pid_t pid : AliveWithMarker(Tag())) {
      if (ProcessName(pid) == "gatewaysim") found.push_back(pid);
    }
    return found;
  }

  // What the run's simulator has traced so far, read through its standard output (the run's
  // log, which has no name of its own until the run keeps it).
  std::string SimulatorTrace() const {
    const std::vector<pid_t> simulators = Simulators();
    return simulators.size() == 1 ? ReadFile("/proc/" + std::to_string(simulators[0]) + "/fd/1")
                                  : std::string();
  }

  // Removes the logs that runs whose command failed kept for the user; returns how many.
  int RemoveKeptLogs() {
    int kept = 0;
    for (const auto& log : std::filesystem::directory_iterator(temporary.Path())) {
      std::filesystem::remove(log);
      ++kept;
    }
    return kept;
  }

  ScratchDir temporary;
  ScratchDir scratch;
  std::string marker = std::to_string(getpid()) + "-" +
                       testing::UnitTest::GetInstance()->current_test_info()->name();
  bool keepsTemporaryFiles = false;
};

TEST_F(RunTest, HostProgramGetsTheFirstReply) {
  auto run = Run({"--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), kHostSaysFirstReply);
  EXPECT_EQ(run->Err(), "");
}

TEST_F(RunTest, DeviceIsInTheEnvironmentAndInPlaceOfEveryBraces) {
  // Only an argument that is exactly {} is replaced.
  auto run = Run({"--", "sh", "-c",
                  "test -c \"$1\" && test \"$1\" = \"$GATEWAYSIM_DEVICE\" && test \"$2\" = \"$1\" "
                  "&& test \"$3\" = '{}x' && echo ok",
                  "sh", "{}", "{}", "{}x"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "ok\n");
}

TEST_F(RunTest, ExitStatusIsTheCommandsOrTellsWhatFailed) {
  const std::string notExecutable = scratch / "not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;  // how its standard error starts
  };
  for (const Case& c : {
           Case{{"--", "true"}, 0, ""},
           Case{{"--", "sh", "-c", "exit 3"}, 3, "gatewaysim-run: the simulator's trace is in "},
           Case{{"--", "sh", "-c", "kill -TERM $$"},
                128 + SIGTERM,
                "gatewaysim-run: the simulator's trace is in "},
           Case{{"--", "/nonexistent/host"},
                127,
                "gatewaysim-run: cannot run /nonexistent/host: No such file or directory"},
           Case{{"--", "no-such-host-program"},
                127,
                "gatewaysim-run: cannot run no-such-host-program: No such file or directory"},
           Case{{"--", notExecutable},
                126,
                "gatewaysim-run: cannot run " + notExecutable + ": Permission denied"},
           Case{{}, 125, "gatewaysim-run: no COMMAND given"},
           Case{{"--bogus", "--", "true"}, 125, "gatewaysim-run: unknown option '--bogus'"},
           Case{{"--log"}, 125, "gatewaysim-run: option --log needs a value"},
           Case{{"--simulator", "/bin/false", "--", "true"},
                125,
                "gatewaysim-run: the simulator exited with status 1 before it took the line"},
           Case{{"--simulator", "/nonexistent/sim", "--", "true"},
                125,
                "gatewaysim-run: cannot start the simulator /nonexistent/sim: No such file or "
                "directory"},
       }) {
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " " + argument;
    auto run = Run(c.arguments);
    EXPECT_EQ(ExitCode(*run), c.status) << shown;
    EXPECT_EQ(run->Err().substr(0, c.error.size()), c.error) << shown;
    // A log is kept for each failure of a run that got as far as making one, and for no other.
    const bool madeALog = c.status != 0 && c.error.find("COMMAND") == std::string::npos &&
                          c.error.find("option") == std::string::npos;
    EXPECT_EQ(RemoveKeptLogs(), madeALog ? 1 : 0) << shown;
  }
}

TEST_F(RunTest, FailedCommandShowsWhereTheTraceIsAndItsLastFortyLines) {
  keepsTemporaryFiles = true;
  // 45 noise bytes: the trace's last 40 lines are 40 of their corrupt-packet lines. The command
  // fails only once the simulator has traced them all, which the test tells it through a fifo.
  const std::string go = scratch / "go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  auto run = Run(
      {"--", "sh", "-c", "printf '%045d' 0 > \"$1\"; read go < \"$2\"; exit 4", "sh", "{}", go});
  std::string all;
  for (int i = 0; i < 45; ++i) all += kCorruptLine;
  EXPECT_TRUE(WaitUntil([&] { return SimulatorTrace() == all; }, 10s, 5ms)) << SimulatorTrace();
  // Whatever the trace held: the command waits for this, and its reader is there once the noise
  // is sent.
  int fifo = -1;
  EXPECT_TRUE(
      WaitUntil([&] { return (fifo = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s));
  if (fifo >= 0) {
    EXPECT_EQ(write(fifo, "\n", 1), 1);
    close(fifo);
  }
  EXPECT_EQ(ExitCode(*run), 4) << run->Err();
  const std::string prefix = "gatewaysim-run: the simulator's trace is in ";
  const std::string err = run->Err();
  ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
  const std::string path = err.substr(prefix.size(), err.find(';') - prefix.size());
  EXPECT_EQ(std::filesystem::path(path).parent_path(), temporary.Path());
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += kCorruptLine;
  EXPECT_EQ(err, prefix + path + "; its last 40 lines:\n" + forty);
  EXPECT_EQ(ReadFile(path), all);
  std::filesystem::remove(path);
}

TEST_F(RunTest, LogOptionKeepsTheTraceWhereAsked) {
  const std::string log = scratch / "trace.log";
  auto run = Run({"--log", log, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(ReadFile(log), ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply));
  EXPECT_EQ(run->Err(), "");
}

TEST_F(RunTest, LinkNamesTheHostEndForTheRunOnly) {
  const std::string link = scratch / "ttyHOST";
  auto run = Run({"--link", link, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", link});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), kHostSaysFirstReply);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  // A path that exists is refused and left as it was.
  std::ofstream(link) << "the user's own file\n";
  auto refused = Run({"--link", link, "--", "true"});
  EXPECT_EQ(ExitCode(*refused), 125);
  EXPECT_EQ(refused->Err().substr(0, refused->Err().find('\n')),
            "gatewaysim-run: cannot make the link " + link + ": File exists");
  EXPECT_EQ(ReadFile(link), "the user's own file\n");
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

struct Ending {
  const char* name;
  int signal;
  int status;  // the run's exit status
};

void PrintTo(const Ending& ending, std::ostream* out) {
  *out << ending.name;
}

class RunEndingTest : public RunTest, public testing::WithParamInterface<Ending> {};

// The command traps the signal and exits 7 when it reaches it; the link shows the run is up.
TEST_P(RunEndingTest, SignalsReachTheCommandAndNothingIsLeft) {
  const Ending& ending = GetParam();
  const std::string link = scratch / "ttyHOST";
  auto run = Run({"--link", link, "--", "sh", "-c",
                  "trap 'exit 7' INT TERM; echo up; while :; do sleep 0.05; done"});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  kill(run->Pid(), ending.signal);
  EXPECT_EQ(ExitCode(*run), ending.status) << run->Err();
  EXPECT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(std::filesystem::symlink_status(link)); }, 5s, 5ms))
      << "the link outlived the run";
  // A failed command's log is kept, under a name; a killed run leaves nothing.
  EXPECT_EQ(RemoveKeptLogs(), ending.signal == SIGKILL ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, RunEndingTest,
                         testing::Values(Ending{"Interrupted", SIGINT, 7},
                                         Ending{"Terminated", SIGTERM, 7},
                                         Ending{"Killed", SIGKILL, 128 + SIGKILL}),
                         [](const testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
