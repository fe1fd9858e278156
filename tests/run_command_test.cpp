// The command gatewaysim-run runs: its device, its status, the signals that reach it and its
// whole process group, and what is left of it once the run ends (nothing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "plumbing/unique_fd.h"
#include "tests/run_harness.h"
#include "tests/wait_until.h"

namespace {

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

// A command given as {} is the device, and is named so when it cannot run; a command that
// never started says nothing of the simulator's trace.
TEST_F(RunTest, CommandGivenAsBracesIsReportedByTheDevice) {
  auto run = Run({"--", "{}"});
  EXPECT_EQ(ExitCode(*run), 126);
  EXPECT_TRUE(std::regex_match(
      run->Err(), std::regex("gatewaysim-run: cannot run /dev/pts/[0-9]+: Permission denied\n")))
      << run->Err();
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
  // The simulator traced nothing, so no log is kept; a killed run leaves nothing either.
  EXPECT_EQ(RemoveKeptLogs(), 0);
  // Nor any of the command: killed, the run's cleanup process ends its group.
  EXPECT_TRUE(NothingOfTheRunLeft()) << "the command outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Endings, RunEndingTest,
                         testing::Values(Ending{"Interrupted", SIGINT, 7},
                                         Ending{"Terminated", SIGTERM, 7},
                                         Ending{"Killed", SIGKILL, 128 + SIGKILL}),
                         [](const testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

// A command that ends by itself ends the run, and what it left running in its group ends with
// it: on SIGTERM, or on SIGKILL for what will not end on that.
TEST_F(RunTest, WhatTheCommandLeftInItsGroupEndsWithIt) {
  for (const std::string& left :
       {std::string("sleep 311 &"), std::string("trap '' TERM; sleep 312 &")}) {
    const auto start = std::chrono::steady_clock::now();
    auto run = Run({"--", "sh", "-c", left + " exit 0"});
    EXPECT_EQ(ExitCode(*run), 0) << left << ": " << run->Err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << left;
    EXPECT_EQ(run->Err(), "") << left;
    EXPECT_TRUE(NothingOfTheRunLeft()) << left << ": the command's group outlived the run";
  }
}

// The host sends a query, then more than the line holds while the simulator is in its pause, and
// ends: the run ends with it, and what the simulator had not read is dropped.
TEST_F(RunTest, CommandEndsTheRunAtOnceWithInputLeftUnread) {
  auto run = Run({"--", "sh", "-c",
                  "printf '\\245\\0\\0p\\0' > \"$1\"; head -c 20 \"$1\" > /dev/null; "
                  "dd if=/dev/zero bs=100000 count=1 of=\"$1\" oflag=nonblock 2> /dev/null; exit 3",
                  "sh", "{}"});
  EXPECT_EQ(ExitCode(*run, 5s), 3) << run->Err();
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// Once the command has ended, a signal ends the run at once, as it would any program, even while
// a simulator that will not stop on SIGTERM is being waited for.
TEST_F(RunTest, SignalAfterTheCommandEndedEndsTheRunAtOnce) {
  const std::string link = scratch / "ttyHOST";
  auto run =
      Run({"--link", link, "--simulator", SimulatorScript("trap '' TERM\nexec \"$GATEWAYSIM\""),
           "--", "sh", "-c", "echo up"});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  // The link goes once the command has ended, before the simulator is stopped.
  ASSERT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(std::filesystem::symlink_status(link)); }, 10s));
  kill(run->Pid(), SIGTERM);
  EXPECT_EQ(ExitCode(*run), 128 + SIGTERM) << run->Err();
}

struct GroupSignal {
  const char* name;
  int signal;
};

void PrintTo(const GroupSignal& signal, std::ostream* out) {
  *out << signal.name;
}

class RunGroupSignalTest : public RunTest, public testing::WithParamInterface<GroupSignal> {};

// A shell script and the program it runs both hear the signal sent to the wrapper; the wrapper
// ends as the script does. (The inner shell's word on the sleep a SIGQUIT ended is not ours.)
TEST_P(RunGroupSignalTest, SignalReachesTheWholeCommand) {
  auto run = Run({"--", "sh", "-c",
                  "trap 'echo outer; exit 7' INT TERM HUP QUIT; "
                  "sh -c \"trap 'echo inner; exit 0' INT TERM HUP QUIT; echo up; "
                  "while :; do sleep 0.05; done\" 2> /dev/null"});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  kill(run->Pid(), GetParam().signal);
  EXPECT_EQ(ExitCode(*run, 10s), 7) << run->Err();
  EXPECT_EQ(run->Out(), "up\ninner\nouter\n");
  EXPECT_EQ(run->Err(), "gatewaysim-run: the simulator's trace is empty\n");
  EXPECT_TRUE(NothingOfTheRunLeft()) << "part of the command outlived the run";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RunGroupSignalTest,
    testing::Values(GroupSignal{"Interrupt", SIGINT}, GroupSignal{"Terminate", SIGTERM},
                    GroupSignal{"HangUp", SIGHUP}, GroupSignal{"Quit", SIGQUIT}),
    [](const testing::TestParamInfo<GroupSignal>& info) { return std::string(info.param.name); });

// gatewaysim-run started from a shell at a terminal, as a user types it: a Ctrl-C typed there
// reaches the command once.
TEST_F(RunTest, CtrlCAtTheTerminalReachesTheCommandOnce) {
  const UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.Valid());
  ASSERT_EQ(grantpt(master.Get()), 0);
  ASSERT_EQ(unlockpt(master.Get()), 0);
  const std::string terminal = ptsname(master.Get());
  const std::string stop = scratch / "stop";
  const std::string tmpdir = "TMPDIR=" + temporary.Path();
  const std::string tag = Tag();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own whose controlling terminal is the pty, as a login shell's is.
    setsid();
    const int fd = open(terminal.c_str(), O_RDWR);
    for (const int to : {0, 1, 2}) dup2(fd, to);
    putenv(const_cast<char*>(tmpdir.c_str()));
    putenv(const_cast<char*>(tag.c_str()));
    execl(GATEWAYSIM_RUN_EXE, GATEWAYSIM_RUN_EXE, "--", "sh", "-c",
          "trap 'echo int' INT; echo up; while [ ! -e \"$1\" ]; do sleep 0.05; done; exit 7", "sh",
          stop.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Never a pid of 0 or less here: kill() would take those as whole groups, or everyone.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } killOnExit{pid};
  std::string seen;
  const auto readUntil = [&](const std::string& text) {
    return WaitUntil(
        [&] {
          pollfd ready{master.Get(), POLLIN, 0};
          if (poll(&ready, 1, 10) > 0 && (ready.revents & POLLIN) != 0) {
            char buffer[256];
            const ssize_t got = read(master.Get(), buffer, sizeof buffer);
            if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
          }
          return seen.find(text) != std::string::npos;
        },
        10s, 0ms);
  };
  ASSERT_TRUE(readUntil("up\r\n")) << seen;
  ASSERT_EQ(write(master.Get(), "\x03", 1), 1);
  ASSERT_TRUE(readUntil("int\r\n")) << seen;
  std::ofstream(stop) << "";
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s, 5ms)) << seen;
  killOnExit.pid = 0;  // reaped
  EXPECT_TRUE(readUntil("gatewaysim-run: the simulator's trace is empty\r\n")) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status << " " << seen;
  EXPECT_EQ(seen, "up\r\n^Cint\r\ngatewaysim-run: the simulator's trace is empty\r\n");
}

// With SIGHUP ignored (nohup, a CI runner), a run killed with SIGKILL still leaves no simulator
// (TearDown looks), nor any of the command.
TEST_F(RunTest, NohupRunKilledLeavesNothing) {
  auto run = RunAs(
      {"nohup", GATEWAYSIM_RUN_EXE, "--", "sh", "-c", "echo up; while :; do sleep 0.05; done"});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  kill(run->Pid(), SIGKILL);
  EXPECT_EQ(ExitCode(*run), 128 + SIGKILL);
  EXPECT_TRUE(NothingOfTheRunLeft()) << "part of the run outlived it";
}

}  // namespace
