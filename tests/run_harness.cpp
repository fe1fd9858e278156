#include "tests/run_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/process_scan.h"
#include "tests/wait_until.h"
#include "tests/wire_log_lines.h"

const std::string kHostSaysFirstReply =
    "mote 41: channel 1 = 69, channel 2 = 0, channel 3 = 34, channel 4 = 67\n";

void RunTest::SetUp() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

void RunTest::TearDown() {
  EXPECT_TRUE(NoSimulatorLeft()) << "the simulator outlived the run";
  if (!keepsTemporaryFiles) {
    EXPECT_TRUE(std::filesystem::is_empty(temporary.Path())) << "left in " << temporary.Path();
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::unique_ptr<ChildProcess> RunTest::Run(std::vector<std::string> arguments,
                                           ChildOptions options) {
  arguments.insert(arguments.begin(), GATEWAYSIM_RUN_EXE);
  return RunAs(arguments, std::move(options));
}

std::unique_ptr<ChildProcess> RunTest::RunAs(const std::vector<std::string>& argv,
                                             ChildOptions options) {
  return std::make_unique<ChildProcess>(
      argv, options.Set("TMPDIR", temporary.Path()).Set("GATEWAYSIM_TEST_RUN", marker));
}

std::string RunTest::SimulatorScript(const std::string& body) {
  const std::string path = scratch / "simulator.sh";
  std::ofstream(path)
      << "#!/bin/sh\nGATEWAYSIM='"
      << (std::filesystem::path(GATEWAYSIM_RUN_EXE).parent_path() / "gatewaysim").string() << "'\n"
      << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

std::string RunTest::MakeFifo() {
  const std::string path = scratch / "go";
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  return path;
}

void RunTest::Release(const std::string& fifo) {
  int fd = -1;
  EXPECT_TRUE(
      WaitUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s));
  if (fd >= 0) {
    EXPECT_EQ(write(fd, "\n", 1), 1);
    close(fd);
  }
}

bool RunTest::NothingOfTheRunLeft() {
  return WaitUntil(
      [&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return AliveWithMarker(Tag()).empty();
      },
      5s, 5ms);
}

std::string RunTest::KeptLogIn(const std::string& err) {
  static const std::string prefix = "the simulator's trace is in ";
  const std::size_t at = err.find(prefix);
  if (at == std::string::npos) return "";
  const std::size_t from = at + prefix.size();
  return err.substr(from, err.find(';', from) - from);
}

std::string RunTest::AsanOptionsWith(const std::string& more) {
  const char* given = getenv("ASAN_OPTIONS");
  return given == nullptr || *given == '\0' ? more : std::string(given) + ":" + more;
}

bool RunTest::NoSimulatorLeft() {
  const bool none = WaitUntil([&] { return Simulators().empty(); }, 5s, 5ms);
  for (const pid_t pid : AliveWithMarker(Tag())) kill(pid, SIGKILL);
  return none;
}

std::string RunTest::Tag() const {
  return "GATEWAYSIM_TEST_RUN=" + marker;
}

std::vector<pid_t> RunTest::Simulators() const {
  std::vector<pid_t> found;
  for (const pid_t pid : AliveWithMarker(Tag())) {
    if (ProcessName(pid) == "gatewaysim") found.push_back(pid);
  }
  return found;
}

std::string RunTest::SimulatorTrace() const {
  const std::vector<pid_t> simulators = Simulators();
  return simulators.size() == 1 ? ReadFile("/proc/" + std::to_string(simulators[0]) + "/fd/1")
                                : std::string();
}

int RunTest::RemoveKeptLogs() {
  int kept = 0;
  for (const auto& log : std::filesystem::directory_iterator(temporary.Path())) {
    std::filesystem::remove(log);
    ++kept;
  }
  return kept;
}

void RunTest::MakeFolderOpenToAll(std::string& folder) {
  folder = scratch / "open-to-all";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
}

void RunTest::MakeOwnFile(std::string& own, std::string& target) {
  own = scratch / "own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  target = own + "/precious.txt";
  std::ofstream(target) << "the user's own file\n";
}

std::string HexOf(const Bytes& bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, " %02x", byte);
    text += pair;
  }
  return text.empty() ? text : text.substr(1);
}

std::string PeerBesideUs() {
  return (std::filesystem::path(GATEWAYSIM_RUN_EXE).parent_path() / "gatewaypeer").string();
}

bool WaitForWireLine(const std::string& wire, const std::string& line,
                     std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      timeout);
}
