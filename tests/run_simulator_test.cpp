// The simulator under gatewaysim-run: its failures said and failing the run, its stop, its line
// that no byte of the host's can signal it through, and the trace a failed run keeps and shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/expected_trace.h"
#include "tests/process_scan.h"
#include "tests/run_harness.h"
#include "tests/wait_until.h"

namespace {

TEST_F(RunTest, FailedCommandShowsWhereTheTraceIsAndItsLastFortyLines) {
  keepsTemporaryFiles = true;
  // 45 noise bytes: the trace's last 40 lines are 40 of their corrupt-packet lines. The command
  // fails only once the simulator has traced them all, which the test tells it through a fifo.
  const std::string go = MakeFifo();
  auto run = Run(
      {"--", "sh", "-c", "printf '%045d' 0 > \"$1\"; read go < \"$2\"; exit 4", "sh", "{}", go});
  std::string all;
  for (int i = 0; i < 45; ++i) all += kCorruptLine;
  EXPECT_TRUE(WaitUntil([&] { return SimulatorTrace() == all; }, 10s, 5ms)) << SimulatorTrace();
  // Whatever the trace held: the command waits for this, and its reader is there once the noise
  // is sent.
  Release(go);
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

// A simulator that dies during the run fails it, whatever the command says.
TEST_F(RunTest, SimulatorCrashIsReportedAndFailsTheRun) {
  const std::string go = MakeFifo();
  auto run = Run({"--", "sh", "-c", "echo up; read x < \"$1\"", "sh", go},
                 ChildOptions().Set("ASAN_OPTIONS", AsanOptionsWith("handle_segv=0")));
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGSEGV);
  EXPECT_TRUE(WaitUntil([&] { return Simulators().empty(); }, 10s));
  Release(go);
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator was killed by signal 11 (Segmentation fault) during the "
            "run\ngatewaysim-run: the simulator's trace is empty\n");
}

// A simulator whose line cannot be opened reports it at once, and the command never runs against
// a line that is not there.
TEST_F(RunTest, StartUpErrorIsReportedAtOnceAndTheCommandNotRun) {
  keepsTemporaryFiles = true;
  auto run = Run({"--simulator", SimulatorScript("COM2=/nonexistent/port exec \"$GATEWAYSIM\""),
                  "--", "echo", "ran"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(run->Out(), "");
  const std::string err = run->Err();
  const std::string path = KeptLogIn(err);
  EXPECT_EQ(err.substr(0, err.find("\n") + 1),
            "gatewaysim-run: the simulator reported an error while setting up its line: Win32 "
            "Error Code: 2\n");
  // The cause comes first, however many corrupt-packet lines followed it.
  const std::string shown = err.substr(err.find('\n') + 1);
  EXPECT_TRUE(shown.starts_with("gatewaysim-run: the simulator's trace is in " + path + "; "))
      << err;
  EXPECT_NE(shown.find(":\nWin32 Error Code: 2\n"), std::string::npos) << err;
  EXPECT_TRUE(ReadFile(path).starts_with("Win32 Error Code: 2\n"));
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// The start-up's error lines are shown as well as the last 40, when they are not among them.
TEST_F(RunTest, FailedRunShowsTheStartUpErrorsAndTheLastFortyLines) {
  keepsTemporaryFiles = true;
  std::string trace = "Win32 Error Code: 2\nWin32 Error Code: 9\n";
  std::string last;
  for (int i = 1; i <= 60; ++i) {
    trace += "line " + std::to_string(i) + "\n";
    if (i > 20) last += "line " + std::to_string(i) + "\n";
  }
  const std::string written = scratch / "trace";
  std::ofstream(written) << trace;
  // In one write, so that the run sees it whole.
  auto run = Run({"--simulator", SimulatorScript("cat '" + written + "'\nexec sleep 600"), "--",
                  "echo", "ran"});
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Out(), "");
  const std::string path = KeptLogIn(run->Err());
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator reported an error while setting up its line: Win32 "
            "Error Code: 2\ngatewaysim-run: the simulator's trace is in " +
                path +
                "; its first lines, the start-up's errors:\nWin32 Error Code: 2\nWin32 Error "
                "Code: 9\ngatewaysim-run: its last 40 lines:\n" +
                last);
  EXPECT_EQ(ReadFile(path), trace);
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// A trace of 208 MB: its last lines are shown without the whole of it in memory.
TEST_F(RunTest, HugeLogIsReadFromItsEndInBoundedMemory) {
  keepsTemporaryFiles = true;
  auto run = Run({"--simulator",
                  SimulatorScript("yes 'Packet corrupt (did not receive correct startbyte)!' | "
                                  "head -n 4000000\nexec \"$GATEWAYSIM\""),
                  "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(ExitCode(*run), 3) << run->Err().substr(0, 1000);
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += kCorruptLine;
  const std::string path = KeptLogIn(run->Err());
  EXPECT_EQ(run->Err(), "gatewaysim-run: the simulator's trace is in " + path +
                            "; its last 40 lines:\n" + forty);
  EXPECT_EQ(std::filesystem::file_size(path), 4000000u * kCorruptLine.size());
  // The largest of the run's processes (the run, the simulator, the shells), in KiB.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 100 * 1024);
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// A run that failed before the simulator ran has no trace to keep, and says nothing of one.
TEST_F(RunTest, FailureBeforeTheSimulatorRanKeepsNoLog) {
  const std::string link = scratch / "taken";
  std::ofstream(link) << "the user's own file\n";
  auto taken = Run({"--link", link, "--", "true"});
  EXPECT_EQ(ExitCode(*taken), 125);
  EXPECT_EQ(taken->Err(), "gatewaysim-run: cannot make the link " + link + ": File exists\n");
  auto missing = Run({"--simulator", "/nonexistent/sim", "--", "true"});
  EXPECT_EQ(ExitCode(*missing), 125);
  EXPECT_EQ(missing->Err(),
            "gatewaysim-run: cannot start the simulator /nonexistent/sim: No such file or "
            "directory\n");
  EXPECT_EQ(RemoveKeptLogs(), 0);
}

// Someone who takes the name a failed run's log was to get does not keep it from being kept.
TEST_F(RunTest, PlantedNameDoesNotStopTheLogBeingKept) {
  keepsTemporaryFiles = true;
  auto run = Run({"--simulator", SimulatorScript("echo hello\nexec \"$GATEWAYSIM\""), "--", "sh",
                  "-c", "exit 4"},
                 ChildOptions()
                     .Set("LD_PRELOAD", PLANT_NAME_SHIM)
                     .Set("ASAN_OPTIONS", AsanOptionsWith("verify_asan_link_order=0")));
  EXPECT_EQ(ExitCode(*run), 4) << run->Err();
  const std::string path = KeptLogIn(run->Err());
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator's trace is in " + path + "; its last line:\nhello\n");
  EXPECT_EQ(ReadFile(path), "hello\n");
  // The planted file is left as it was.
  int planted = 0;
  for (const auto& file : std::filesystem::directory_iterator(temporary.Path())) {
    if (file.path() != path) {
      EXPECT_EQ(ReadFile(file.path()), "planted\n");
      ++planted;
    }
  }
  EXPECT_EQ(planted, 1);
  EXPECT_EQ(RemoveKeptLogs(), 2);
}

// A simulator stopped (SIGSTOP) is woken to hear its SIGTERM: the run does not wait for it.
TEST_F(RunTest, StoppedSimulatorIsStoppedAtOnce) {
  const std::string go = MakeFifo();
  auto run = Run({"--", "sh", "-c", "echo up; read x < \"$1\"; echo ending", "sh", go});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(simulators[0]) == 'T'; }, 10s));
  Release(go);
  ASSERT_TRUE(run->WaitForOut("up\nending\n")) << run->Err();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);
}

// `stty -F LINE sane` on the simulator's line (ISIG on, intr=^C), then a 0x03 from the host: a
// line that is the simulator's controlling terminal would signal it to its end. The simulator
// is tied to the run by a lifeline terminal of its own, never by the line, and answers on.
TEST_F(RunTest, ByteFromTheHostNeverSignalsTheSimulator) {
  const std::string host =
      "import os, select, sys, tty\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "tty.setraw(fd)\n"
      "open(sys.argv[2]).read()\n"
      "os.write(fd, bytes([0x03, 0xA5, 0x00, 0x00, 0x70, 0x00]))\n"
      "got = b''\n"
      "while len(got) < 20 and select.select([fd], [], [], 10)[0]:\n"
      "    got += os.read(fd, 64)\n"
      "print(got.hex())\n";
  const std::string go = MakeFifo();
  auto run = Run({"--", SYSTEM_PYTHON, "-c", host, "{}", go});
  // The simulator's line: the terminal it holds that it has set up.
  std::string line;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<pid_t> simulators = Simulators();
        if (simulators.size() != 1) return false;
        const std::string fds = "/proc/" + std::to_string(simulators[0]) + "/fd";
        std::error_code error;
        for (std::filesystem::directory_iterator fd(fds, error);
             !error && fd != std::filesystem::directory_iterator(); fd.increment(error)) {
          std::error_code ignored;
          const std::string target = std::filesystem::read_symlink(fd->path(), ignored);
          if (target.rfind("/dev/pts/", 0) != 0) continue;
          const int opened = open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
          termios settings{};
          const bool configured = opened >= 0 && tcgetattr(opened, &settings) == 0 &&
                                  (settings.c_cflag & CRTSCTS) != 0 &&
                                  (settings.c_lflag & ICANON) == 0;
          if (opened >= 0) close(opened);
          if (configured) line = target;
        }
        return !line.empty();
      },
      10s, 5ms));
  const int stty = open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stty, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(stty, &settings), 0);
  settings.c_lflag |= ISIG;
  settings.c_cc[VINTR] = 0x03;
  ASSERT_EQ(tcsetattr(stty, TCSANOW, &settings), 0);
  close(stty);
  Release(go);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  std::string reply;
  for (const std::uint8_t byte : kFirstReply) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    reply += hex;
  }
  EXPECT_EQ(run->Out(), reply + "\n");
  EXPECT_EQ(run->Err(), "");
}

}  // namespace
