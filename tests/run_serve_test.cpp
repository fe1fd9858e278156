// --serve: the line handed over in one line of JSON and held until the starter lets go, each
// request of its input answered in order, and the simulator's end said at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "plumbing/unique_fd.h"
#include "tests/run_harness.h"
#include "tests/wait_until.h"

namespace {

// --serve: the line is handed over in one line of JSON and held until the starter lets go.
struct ServeEnding {
  const char* name;
  int signal;  // 0: the starter closes our input instead
  bool inputIsAPipe;
};

void PrintTo(const ServeEnding& ending, std::ostream* out) {
  *out << ending.name;
}

class RunServeTest : public RunTest, public testing::WithParamInterface<ServeEnding> {};

// Each way of being told to stop ends the serve as a run ends: status 0, nothing said, the
// simulator gone, the link removed, no log kept. A served line is a working line the whole time,
// and one whose input is no pipe (/dev/null) is served until signalled.
TEST_P(RunServeTest, LineIsServedUntilToldToStop) {
  const ServeEnding& ending = GetParam();
  const std::string link = scratch / "ttyHOST";
  PipeEnds input;
  ASSERT_TRUE(OpenPipe(input, O_CLOEXEC));
  ChildOptions options;
  if (ending.inputIsAPipe) options.stdinFd = input.read.Get();
  auto run = Run({"--serve", "--link", link}, options);
  input.read.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string out = run->Out();
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(out, parts, std::regex("^\\{\"device\": \"(/dev/pts/[0-9]+)\"")))
      << out;
  const std::string device = parts[1];
  EXPECT_EQ(out, "{\"device\": \"" + device + "\", \"link\": \"" + link + "\", \"version\": 1}\n");
  EXPECT_EQ(std::filesystem::read_symlink(link), device);
  // One query: only after the first reply does the pause begin.
  auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{PeerBesideUs(), link});
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  EXPECT_NE(peer->Out().find(
                "  raw        27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00\n"),
            std::string::npos)
      << peer->Out();
  EXPECT_TRUE(run->Running());
  if (ending.signal != 0) {
    kill(run->Pid(), ending.signal);
  } else {
    input.write.Reset();
  }
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), out);
  EXPECT_EQ(run->Err(), "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_EQ(RemoveKeptLogs(), 0);
  EXPECT_TRUE(NothingOfTheRunLeft());
}

INSTANTIATE_TEST_SUITE_P(Endings, RunServeTest,
                         testing::Values(ServeEnding{"Terminated", SIGTERM, true},
                                         ServeEnding{"Interrupted", SIGINT, true},
                                         ServeEnding{"HungUp", SIGHUP, true},
                                         ServeEnding{"InputClosed", 0, true},
                                         ServeEnding{"InputIsNoPipe", SIGTERM, false}),
                         [](const testing::TestParamInfo<ServeEnding>& info) {
                           return std::string(info.param.name);
                         });

// The ends of a served run's input: a pipe or a socket pair, the test's end not blocking.
struct ServeInput {
  UniqueFd ours;
  UniqueFd theirs;
  bool socket = false;
};

bool OpenServeInput(ServeInput& input, bool socket) {
  int fds[2];
  input.socket = socket;
  if (socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0
             : pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  input.theirs.Reset(fds[socket ? 1 : 0]);
  input.ours.Reset(fds[socket ? 0 : 1]);
  return fcntl(input.ours.Get(), F_SETFL, O_NONBLOCK) == 0;
}

// Writes all of `text` as room comes; false, having written no more, once the run's end of the
// input has gone (no SIGPIPE for the test) or no room came within 10 s.
bool SendToServe(const ServeInput& input, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    pollfd room{input.ours.Get(), POLLOUT, 0};
    if (poll(&room, 1, 10'000) != 1 || (room.revents & (POLLERR | POLLHUP)) != 0) return false;
    const ssize_t wrote =
        input.socket ? send(input.ours.Get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL)
                     : write(input.ours.Get(), text.data() + sent, text.size() - sent);
    if (wrote < 0 && errno != EAGAIN) return false;
    if (wrote > 0) sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Each line of a served run's input is a request, answered in order on its standard output;
// one that is no request is answered with what is wrong and its line's number, and serving goes
// on. A stop request ends the serve as its input's end does: nothing after it is read.
TEST_F(RunTest, ServedLineAnswersEachRequestInOrder) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "on a socket" : "on a pipe");
    ASSERT_NO_FATAL_FAILURE(AnswersEachRequestInOrder(socket));
  }
}

// An input that ends in the middle of a line over 64 KiB ends the serve as any input's end
// does, once that line has been answered.
TEST_F(RunTest, ServeWhoseInputEndsInAnOverlongLineEnds) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, false));
  ChildOptions options;
  options.stdinFd = input.theirs.Get();
  auto run = Run({"--serve"}, options);
  input.theirs.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  ASSERT_TRUE(SendToServe(input, std::string(70000, 'x')));
  input.ours.Reset();
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_TRUE(std::regex_match(
      run->Out(), std::regex("\\{\"device\": \"/dev/pts/[0-9]+\", \"version\": 1\\}\n"
                             "\\{\"error\": \"the line is longer than 64 KiB\", \"line\": 1\\}\n")))
      << run->Out();
  EXPECT_EQ(run->Err(), "");
  EXPECT_TRUE(NothingOfTheRunLeft());
}

// The run's options all work with --serve: faults with their seed, the wire log and the trace
// where asked.
TEST_F(RunTest, ServeTakesTheRunsOptions) {
  const std::string wire = scratch / "wire.log";
  const std::string log = scratch / "trace.log";
  auto run = Run({"--serve", "--wire", wire, "--log", log, "--fault", ">split=1", "--seed", "7"});
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string device = std::regex_replace(
      run->Out(), std::regex("\\{\"device\": \"(.*)\", \"version\": 1\\}\n"), "$1");
  auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{PeerBesideUs(), device});
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  kill(run->Pid(), SIGTERM);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Err(), "gatewaysim-run: faults on, seed 7\n");
  // Split into single bytes on the way to the gateway, and logged as it arrived.
  std::istringstream lines(ReadFile(wire));
  std::string sent;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 11 && line.compare(10, 2, " >") == 0) sent += line.substr(12) + "|";
  }
  EXPECT_EQ(sent, " a5| 00| 00| 70| 00|");
  EXPECT_NE(ReadFile(log).find("Query heard!\n"), std::string::npos);
}

// A served line with every record on: once the host has its reply, a sync's answer comes only
// when every record holds the query and the reply, and says what each record dropped (nothing).
TEST_F(RunTest, ServedSyncWaitsForEveryRecord) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, false));
  const std::string wire = scratch / "wire.log";
  const std::string capture = scratch / "line.pcapng";
  const std::string events = scratch / "events.jsonl";
  ChildOptions options;
  options.stdinFd = input.theirs.Get();
  auto run = Run({"--serve", "--wire", wire, "--pcap", capture, "--events", events}, options);
  input.theirs.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string ready = run->Out();
  std::smatch device;
  ASSERT_TRUE(std::regex_search(ready, device, std::regex("\"device\": \"([^\"]+)\""))) << ready;
  auto host = std::make_unique<ChildProcess>(
      std::vector<std::string>{SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", device[1].str()});
  EXPECT_EQ(ExitCode(*host), 0) << host->Err();
  EXPECT_EQ(host->Out(), kHostSaysFirstReply);
  ASSERT_TRUE(SendToServe(input, "{\"request\": \"sync\"}\n"));
  const std::string synced =
      "{\"synced\": true, \"simulator\": \"running\", \"dropped\": {\"wire\": {\"bytes\": 0, "
      "\"units\": 0}, \"pcap\": {\"bytes\": 0, \"units\": 0}, \"events\": {\"bytes\": 0, "
      "\"units\": 0}}}\n";
  ASSERT_TRUE(run->WaitForOut(ready + synced)) << run->Out();
  // Read at once, with the serve still running: nothing is waited for.
  const std::string recorded = ReadFile(events);
  EXPECT_NE(recorded.find("\"kind\":\"query\",\"dir\":\">\",\"at\":0,"), std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("\"kind\":\"data\",\"dir\":\"<\",\"at\":1,"), std::string::npos)
      << recorded;
  EXPECT_NE(ReadFile(wire).find(" = < data packet from 0x0000: mote 41,"), std::string::npos);
  const std::string frames = ReadFile(capture);
  EXPECT_NE(frames.find(std::string("\xa5\0\0\x70\0", 5)), std::string::npos);
  input.ours.Reset();
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
}

// The stop signals are the serve's from its very start: one that comes while the simulator is
// still starting, before the ready line, ends the serve as told (0), as one does while the line
// is served; so does one while standard output has no room for the ready line.
TEST_F(RunTest, StopSignalAtAnyMomentEndsTheServeAsTold) {
  // The run takes SIGTERM once its handler shows in /proc: before that it is not yet ours.
  const auto takesTerm = [](pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) {
        return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
      }
    }
    return false;
  };
  const std::string started = scratch / "started";
  const std::string go = MakeFifo();
  const std::string simulator =
      SimulatorScript("touch " + started + "; read x < " + go + "; exec \"$GATEWAYSIM\"");
  auto starting = Run({"--serve", "--simulator", simulator});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(started); }, 10s));
  kill(starting->Pid(), SIGTERM);
  Release(go);
  EXPECT_EQ(ExitCode(*starting), 0) << starting->Err();
  EXPECT_EQ(starting->Out(), "");
  EXPECT_EQ(starting->Err(), "");
  EXPECT_TRUE(NothingOfTheRunLeft());

  // Standard output full: the ready line waits for room, and the signal does not.
  PipeEnds output;
  ASSERT_TRUE(OpenPipe(output, O_CLOEXEC | O_NONBLOCK));
  const std::string filler(4096, 'f');
  while (write(output.write.Get(), filler.data(), filler.size()) > 0) {
  }
  ChildOptions options;
  options.stdoutFd = output.write.Get();
  auto full = Run({"--serve"}, options);
  ASSERT_TRUE(WaitUntil([&] { return takesTerm(full->Pid()); }, 10s));
  kill(full->Pid(), SIGTERM);
  EXPECT_EQ(ExitCode(*full), 0) << full->Err();
  EXPECT_EQ(full->Err(), "");
  EXPECT_TRUE(NothingOfTheRunLeft());
}

// A ready line whose reader has gone is the serve's failure, said, not a SIGPIPE that ends it
// without a word.
TEST_F(RunTest, ServeWhoseReadyLineNobodyReadsFails) {
  PipeEnds output;
  ASSERT_TRUE(OpenPipe(output, O_CLOEXEC));
  output.read.Reset();
  ChildOptions options;
  options.stdoutFd = output.write.Get();
  auto run = Run({"--serve"}, options);
  output.write.Reset();
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: cannot write the ready line: Broken pipe\n"
            "gatewaysim-run: the simulator's trace is empty\n");
}

// A simulator that dies while the line is served is said at once on standard output, before
// any later answer; the line is served until told to stop, and the serve then fails as a run does.
TEST_F(RunTest, SimulatorCrashWhileServingIsSaidAtOnceAndFailsTheServe) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, true));
  ChildOptions options = ChildOptions().Set("ASAN_OPTIONS", AsanOptionsWith("handle_segv=0"));
  options.stdinFd = input.theirs.Get();
  auto run = Run({"--serve"}, options);
  input.theirs.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string ready = run->Out();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGSEGV);
  const std::string ended =
      "{\"simulator\": \"ended\", \"status\": 139, \"message\": \"the simulator was killed by "
      "signal 11 (Segmentation fault)\", \"trace\": \"gatewaysim-run: the simulator's trace "
      "is empty\\n\"}\n";
  // With our input still open, and nothing asked.
  EXPECT_TRUE(run->WaitForOut(ended)) << run->Out();
  EXPECT_TRUE(run->Running());
  ASSERT_TRUE(SendToServe(input, "{\"request\": \"sync\"}\n"));
  const std::string synced = "{\"synced\": true, \"simulator\": \"ended\", \"dropped\": {}}\n";
  EXPECT_TRUE(run->WaitForOut(synced)) << run->Out();
  input.ours.Reset();
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Out(), ready + ended + synced);
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator was killed by signal 11 (Segmentation fault) during the "
            "run\ngatewaysim-run: the simulator's trace is empty\n");
}

// A client that read the ready line and closed its end wanted the device alone: the line is
// served all the same, and the simulator's end, which it can no longer be told, ends the serve.
TEST_F(RunTest, ServeWhoseReaderLeftAfterTheReadyLineEndsWithTheSimulator) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, false));
  PipeEnds output;
  ASSERT_TRUE(OpenPipe(output, O_CLOEXEC));
  ChildOptions options;
  options.stdinFd = input.theirs.Get();
  options.stdoutFd = output.write.Get();
  auto run = Run({"--serve"}, options);
  input.theirs.Reset();
  output.write.Reset();
  std::string ready;
  char got[256];
  for (ssize_t size; ready.find('\n') == std::string::npos &&
                     (size = read(output.read.Get(), got, sizeof got)) > 0;) {
    ready.append(got, static_cast<std::size_t>(size));
  }
  ASSERT_TRUE(ready.ends_with(", \"version\": 1}\n")) << ready << run->Err();
  output.read.Reset();
  ASSERT_TRUE(SendToServe(input, "{\"request\": \"sync\"}\n"));
  const std::string device = ready.substr(12, ready.find('"', 12) - 12);
  auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{PeerBesideUs(), device});
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGKILL);
  // With our input still open.
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_TRUE(run->Err().starts_with(
      "gatewaysim-run: the simulator was killed by signal 9 (Killed) during the run\n"
      "gatewaysim-run: the simulator's trace is in "))
      << run->Err();
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

}  // namespace

void RunTest::AnswersEachRequestInOrder(bool socket) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, socket));
  ChildOptions options;
  options.stdinFd = input.theirs.Get();
  auto run = Run({"--serve"}, options);
  input.theirs.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  std::string expected = run->Out();
  EXPECT_TRUE(std::regex_match(
      expected, std::regex("\\{\"device\": \"/dev/pts/[0-9]+\", \"version\": 1\\}\n")))
      << expected;
  const std::string synced = "{\"synced\": true, \"simulator\": \"running\", \"dropped\": {}}";
  struct Case {
    std::string line;  // its line end added
    std::string answer;
  };
  const auto error = [](const std::string& what, int line) {
    return "{\"error\": \"" + what + "\", \"line\": " + std::to_string(line) + "}";
  };
  const Case cases[] = {
      {"{\"request\": \"sync\"}", synced},
      {"not json", error("the line is not JSON", 2)},
      {"[1, 2]", error("the line is not a JSON object", 3)},
      {"\"sync\"", error("the line is not a JSON object", 4)},
      {"{\"req\": \"sync\"}", error("the object has no \\\"request\\\"", 5)},
      {"{\"request\": 7}", error("\\\"request\\\" is not a string", 6)},
      {"{\"request\": \"flush\"}", error("unknown request \\\"flush\\\": sync or stop", 7)},
      {"{\"request\": \"sync\"", error("the line is not JSON", 8)},
      {"{\"request\": \"sync\"} x", error("the line is not JSON", 9)},
      {"{\"request\": \"sync\xff\"}", error("the line is not UTF-8", 10)},
      {"", error("the line is not JSON", 11)},
      {std::string(70000, ' '), error("the line is longer than 64 KiB", 12)},
      {" {\"x\": [1, {\"a\": null}, -1.5e3, \"\\u00e9\\n\"], \"request\": \"sync\"}\r", synced},
      // The same names, escaped as JSON may write them.
      {"{\"\\u0072equest\": \"s\\u0079nc\"}", synced},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SendToServe(input, c.line + "\n")) << c.line.substr(0, 40);
    expected += c.answer + "\n";
    EXPECT_TRUE(run->WaitForOut(expected)) << c.line.substr(0, 40) << ": " << run->Out();
  }
  ASSERT_TRUE(SendToServe(input, "{\"request\": \"stop\"}\n{\"request\": \"sync\"}\n"));
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), expected);
  EXPECT_EQ(run->Err(), "");
  EXPECT_TRUE(NothingOfTheRunLeft());
}
