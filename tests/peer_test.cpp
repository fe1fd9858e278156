// gatewaypeer run as a user runs it: against a scripted fake gateway on a pseudo-terminal, and
// with --spawn against the real gatewaysim.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "serial/serial.h"
#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/unprivileged.h"

namespace {

// Starts gatewaypeer as a child process for each check and judges it from outside, by its exit
// status and the text on its two output streams. Peer launches it, ExitCode waits for it and folds
// the result into one number, and MaskLatency removes the part of the output that varies, so whole
// strings can be compared. With FakeGatewayTest the order matters: the peer must be running before
// AnswerQuery, which reads the query before it sends the scripted bytes. The --spawn tests let the
// peer start a simulator itself. The last tests kill the peer early and search /proc, by a marker
// in the environment, for processes it left behind.
const std::string kUsageHint = "Try 'gatewaypeer --help'.\n";

// The arguments are taken by value because the program's path is inserted in front of them;
// callers pass only what a user would type after the program name.
std::unique_ptr<ChildProcess> Peer(std::vector<std::string> arguments,
                                   const ChildOptions& options = {}) {
  arguments.insert(arguments.begin(), GATEWAYPEER_EXE);
  return std::make_unique<ChildProcess>(arguments, options);
}

// Gives one number for each way a run can end: the exit status itself, 128 plus the signal number
// as shells report it (SIGKILL, 9, gives 137), or -1 on a time-out. A hang or a crash therefore
// fails a comparison with 0, 1 or 2 instead of passing for an ordinary exit.
int ExitCode(ChildProcess& process, std::chrono::milliseconds timeout = 10s) {
  const auto status = process.WaitForExit(timeout);
  if (!status) return -1;  // still running: hung
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Latencies differ from run to run; everything else is exact.
std::string MaskLatency(const std::string& text) {
  // The inner call handles the text form and the outer one the JSON form, so "in 12.345 ms"
  // becomes "in T ms". Both patterns want exactly three decimals: a latency printed in another
  // format stays unmasked and fails the comparison.
  return std::regex_replace(
      std::regex_replace(text, std::regex("in [0-9]+\\.[0-9]{3} ms"), "in T ms"),
      std::regex("\"latency_ms\":[0-9]+\\.[0-9]{3}"), "\"latency_ms\":T");
}

// The raw line explains the rest. After the acknowledgement 27 come five header bytes: start byte
// a5, address 00 00, type 00 and len 0e. The 14 payload bytes are the mote id 29 00 (41) and four
// readings of three bytes, a channel and a value with its low byte first: 01 45 00 is channel 1,
// value 69. In all 1 + 5 + 14 = 20 bytes.
const std::string kFirstDecoded =
    "reply 1: acknowledgement 0x27, 20 bytes in T ms\n"
    "  address    0x0000\n"
    "  moteid     41\n"
    "  channel 1  69\n"
    "  channel 2  0\n"
    "  channel 3  34\n"
    "  channel 4  67\n"
    "  raw        27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00\n";

// The same packet as kFirstDecoded, with the numbers in decimal: the acknowledgement 0x27 is 39.
// Each reply is one object on one line, so the output of several queries is these strings joined.
const std::string kFirstJson =
    "{\"reply\":1,\"ack\":39,\"address\":0,\"moteid\":41,\"readings\":[{\"channel\":1,\"value\":69}"
    ","
    "{\"channel\":2,\"value\":0},{\"channel\":3,\"value\":34},{\"channel\":4,\"value\":67}],"
    "\"raw\":\"27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00\","
    "\"latency_ms\":T}\n";

// Here the mote id needs both of its bytes: d4 02 is 0x02d4, or 724. Reading the bytes in the
// wrong order would show up in this reply.
const std::string kSecondJson =
    "{\"reply\":2,\"ack\":39,\"address\":0,\"moteid\":724,\"readings\":[{\"channel\":1,\"value\":"
    "64},"
    "{\"channel\":2,\"value\":62},{\"channel\":3,\"value\":58},{\"channel\":4,\"value\":78}],"
    "\"raw\":\"27 a5 00 00 00 0e d4 02 01 40 00 02 3e 00 03 3a 00 04 4e 00\","
    "\"latency_ms\":T}\n";

// The test plays the gateway on the master side.
class FakeGatewayTest : public testing::Test {
 protected:
  // Waits for the peer's query, exactly, and answers with `reply`.
  void AnswerQuery(const Bytes& reply) {
    // Reading the query first is more than a check. A reply sent earlier could be in the line
    // before the peer asks, and would then be discarded as stale. An empty reply sends nothing,
    // which plays a silent gateway.
    EXPECT_EQ(pty.Receive(kQuery.size()), kQuery);
    if (!reply.empty()) pty.Send(reply);
  }

  // Each test gets a new fixture, and so a new terminal pair; nothing left unread by one test
  // reaches another.
  PtyPair pty;
};

TEST_F(FakeGatewayTest, DecodesTheReply) {
  auto peer = Peer({pty.SlavePath()});
  AnswerQuery(kFirstReply);
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  EXPECT_EQ(MaskLatency(peer->Out()), kFirstDecoded);
  EXPECT_EQ(peer->Err(), "");
}

TEST_F(FakeGatewayTest, PrintsJsonForScripts) {
  auto peer = Peer({"--json", pty.SlavePath()});
  AnswerQuery(kFirstReply);
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  EXPECT_EQ(MaskLatency(peer->Out()), kFirstJson);
}

TEST_F(FakeGatewayTest, PacketWithoutReadingsHasNoMote) {
  auto peer = Peer({"--json", pty.SlavePath()});
  // The address bytes 34 12 are 0x1234, shown as 4660. A len of 0 is valid: there is no payload to
  // take a mote id from, hence null and an empty list, with exit status 0.
  AnswerQuery({0x27, 0xA5, 0x34, 0x12, 0x00, 0x00});
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  // The address is not checked, only shown.
  EXPECT_EQ(MaskLatency(peer->Out()),
            "{\"reply\":1,\"ack\":39,\"address\":4660,\"moteid\":null,\"readings\":[],"
            "\"raw\":\"27 a5 34 12 00 00\",\"latency_ms\":T}\n");
}

TEST_F(FakeGatewayTest, LargestPacketIsDecodedWithItsAddress) {
  // 82 readings: len 248, the most that fit.
  Bytes reply = {0x27, 0xA5, 0xCD, 0xAB, 0x00, 248, 0x07, 0x00};
  // The expected channel lines are built in the same loop as the packet, so the two can't drift
  // apart. The len is 2 + 82 * 3 = 248, and with the acknowledgement and header the reply has 254
  // bytes.
  std::string readings;
  for (int i = 1; i <= 82; ++i) {
    reply.insert(reply.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), 0});
    readings += "  channel " + std::to_string(i) + "  " + std::to_string(i) + "\n";
  }
  auto peer = Peer({pty.SlavePath()});
  AnswerQuery(reply);
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  const std::string out = MaskLatency(peer->Out());
  // Only the text before the raw line is compared; the long hex dump is left out.
  EXPECT_EQ(out.substr(0, out.find("  raw")),
            "reply 1: acknowledgement 0x27, 254 bytes in T ms\n"
            "  address    0xabcd\n"
            "  moteid     7\n" +
                readings);
}

// What is queued before the query is not its answer: it is taken off the line and counted.
TEST_F(FakeGatewayTest, StaleInputIsDiscardedAndCounted) {
  // The first case is a complete, valid reply, which would be decoded in place of the real one if
  // it were not dropped. The second is a lone acknowledgement byte, which would put the real reply
  // out of step, and it also checks the singular "byte".
  for (const auto& [stale, said] : std::vector<std::pair<Bytes, std::string>>{
           {kSecondReply, "discarded 20 stale bytes before query 1"},
           {{0x27}, "discarded 1 stale byte before query 1"}}) {
    pty.Send(stale);
    // The peer may start only when the stale bytes have reached its side of the line. Bytes that
    // came later could miss the discard and be taken for the answer.
    ASSERT_TRUE(pty.WaitForPending(static_cast<int>(stale.size())));
    auto peer = Peer({pty.SlavePath()});
    AnswerQuery(kFirstReply);
    EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
    EXPECT_EQ(MaskLatency(peer->Out()), kFirstDecoded);
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + said + "\n");
  }
}

// One faulty answer and the complaint it must cause.
struct BadReply {
  const char* name;
  // Sent as it stands after the query; empty means that the gateway never answers.
  Bytes reply;
  bool hangUp;  // the gateway's end goes away after the reply
  // The text after "gatewaypeer: reply 1: ", without the newline; the test adds both.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of dumping the bytes of the struct.
void PrintTo(const BadReply& c, std::ostream* out) {
  *out << c.name;
}

// FakeGatewayTest already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second testing::Test base.
class BadReplyTest : public FakeGatewayTest, public testing::WithParamInterface<BadReply> {};

// Appends the bytes 0, 1, 2 and so on. The count is independent of the len byte in the header,
// which is how a case can claim 14 payload bytes and deliver 10.
Bytes WithPayload(Bytes header, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) header.push_back(static_cast<std::uint8_t>(i));
  return header;
}

TEST_P(BadReplyTest, FailsClearlyWithinTheTimeout) {
  const BadReply& c = GetParam();
  // Taken before the peer starts, so the 4 s limit below covers start-up, the 0.5 s time-out and
  // exit. It is loose enough for a busy machine, yet shows that a bad reply does not keep the peer
  // waiting.
  const auto started = std::chrono::steady_clock::now();
  auto peer = Peer({"--timeout", "0.5", pty.SlavePath()});
  AnswerQuery(c.reply);
  if (c.hangUp) {
    // Only once the peer has taken the reply's bytes, so that the hang-up meets it waiting for
    // the rest (and not still finishing the query's write). Bytes show on the slave side a
    // moment after they are sent, and leave it when the peer reads them.
    pty.WaitForPending(static_cast<int>(c.reply.size()), 200ms);
    // This is the wait that must succeed. The result of the one before it is ignored, since a
    // quick peer may read the bytes before they are ever seen pending.
    ASSERT_TRUE(pty.WaitForPending(0));
    pty.CloseMaster();
  }
  EXPECT_EQ(ExitCode(*peer, 5s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(peer->Err(), std::string("gatewaypeer: reply 1: ") + c.message + "\n");
  // Standard output stays empty on failure, so a script never receives a partly decoded reply.
  EXPECT_EQ(peer->Out(), "");
}

// The lens sit on the edges of the rule len = 2 + 3 * readings. 4 and 255 leave a remainder (2 / 3
// and 253 / 3 are not whole), 1 can't hold a mote id, 2 holds nothing else, and 251 and 254 are
// well formed but mean 83 and 84 readings. In LenShorterThanWhatArrived, 11 is itself valid, so
// only the 14 - 11 = 3 surplus bytes are wrong. HeaderCutShort counts 2 bytes because the
// acknowledgement is not part of the header.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadReplyTest,
    testing::Values(
        BadReply{"Silence", {}, false, "no reply within 0.5 s"},
        BadReply{"WrongAcknowledgement",
                 {0x41, 0xA5},
                 false,
                 "reply starts with 0x41, not the acknowledgement byte 0x27"},
        BadReply{"WrongStartByte",
                 {0x27, 0x00, 0x00, 0x00, 0x00, 0x00},
                 false,
                 "data packet starts with 0x00, not the start byte 0xa5"},
        BadReply{"NotADataPacket",
                 {0x27, 0xA5, 0x00, 0x00, 0x70, 0x00},
                 false,
                 "data packet has type 0x70, not 0x00"},
        BadReply{"HeaderCutShort",
                 {0x27, 0xA5, 0x00},
                 false,
                 "data packet cut short: 2 of 5 header bytes arrived within 0.5 s"},
        BadReply{"LenLongerThanWhatArrived", WithPayload({0x27, 0xA5, 0, 0, 0, 14}, 10), false,
                 "data packet cut short: its len says 14 payload bytes, 10 arrived within 0.5 s"},
        BadReply{"LenShorterThanWhatArrived", WithPayload({0x27, 0xA5, 0, 0, 0, 11}, 14), false,
                 "data packet longer than its len (11): 3 more bytes followed it"},
        BadReply{"LenNotWholeReadings", WithPayload({0x27, 0xA5, 0, 0, 0, 4}, 4), false,
                 "data packet len 4 is not a mote id and whole readings (2 + 3 bytes each)"},
        BadReply{"LenOne", WithPayload({0x27, 0xA5, 0, 0, 0, 1}, 1), false,
                 "data packet len 1 is not a mote id and whole readings (2 + 3 bytes each)"},
        BadReply{"MoteWithoutReadings", WithPayload({0x27, 0xA5, 0, 0, 0, 2}, 2), false,
                 "data packet len 2 holds a mote id but no readings"},
        BadReply{"EightyThreeReadings", WithPayload({0x27, 0xA5, 0, 0, 0, 251}, 251), false,
                 "data packet len 251 holds 83 readings, more than the 82 that fit in a packet"},
        BadReply{"EightyFourReadings", WithPayload({0x27, 0xA5, 0, 0, 0, 254}, 254), false,
                 "data packet len 254 holds 84 readings, more than the 82 that fit in a packet"},
        BadReply{"LenNotWholeReadingsNearTheTop", WithPayload({0x27, 0xA5, 0, 0, 0, 255}, 255),
                 false,
                 "data packet len 255 is not a mote id and whole readings (2 + 3 bytes each)"},
        BadReply{"HangUp", {0x27}, true, "line failed while waiting: the line hung up (error 5)"}),
    [](const testing::TestParamInfo<BadReply>& info) { return info.param.name; });

TEST(PeerDevice, UnusableDevicesFailClearly) {
  PtyPair pty;
  CSerial holder;
  // The holder keeps the terminal open through the whole loop; the "busy" case depends on it.
  ASSERT_EQ(holder.Open(pty.SlavePath().c_str()), 0);
  struct Case {
    std::string device;
    std::string message;
  };
  for (const Case& c : {
           Case{"/nonexistent/tty", "cannot open /nonexistent/tty: no such device (error 2)"},
           Case{"/dev/null", "cannot open /dev/null: not a serial device (error 25)"},
           Case{pty.SlavePath(),
                "cannot open " + pty.SlavePath() + ": busy: another program holds it (error 16)"},
           Case{"COM9", "cannot open COM9 (/nonexistent/com9): no such device (error 2)"},
       }) {
    // COM9 is set for every case but matters only to the last, whose message must show both the
    // name given and the path it led to.
    auto peer = Peer({c.device}, ChildOptions().Set("COM9", "/nonexistent/com9"));
    EXPECT_EQ(ExitCode(*peer), 1) << c.device;
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + c.message + "\n");
  }
}

// Ends just before the quoted value, so that each case appends its own.
const std::string kTimeoutRule =
    "--timeout takes a number of seconds from 0.001 to 86400, to the millisecond, not ";

// Status 2 is for a wrong command line, and 1 for a run that failed. The usage hint follows only
// the former.
TEST(PeerCommandLine, MistakesExitWithTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Several values would pass a lenient parser: atoi reads "2x" as 2, and strtod accepts "1e3" and
  // "2.". They must be refused whole and quoted back as typed.
  for (const Case& c : {
           Case{{}, "no DEVICE given (or --spawn to start a simulator)"},
           Case{{"--bogus"}, "unknown option '--bogus'"},
           Case{{"--queries", "0", "/dev/x"},
                "--queries takes a whole number from 1 to 1000000, not '0'"},
           Case{{"--queries", "2x", "/dev/x"},
                "--queries takes a whole number from 1 to 1000000, not '2x'"},
           Case{{"/dev/x", "--queries"}, "option --queries needs a value"},
           Case{{"--timeout", "-1", "/dev/x"}, kTimeoutRule + "'-1'"},
           Case{{"--timeout", "0", "/dev/x"}, kTimeoutRule + "'0'"},
           // Below a millisecond, or finer than one: more than a time-out can honour.
           Case{{"--timeout", "0.0004", "/dev/x"}, kTimeoutRule + "'0.0004'"},
           Case{{"--timeout", "0.0015", "/dev/x"}, kTimeoutRule + "'0.0015'"},
           Case{{"--timeout", "86400.001", "/dev/x"}, kTimeoutRule + "'86400.001'"},
           Case{{"--timeout", "1e3", "/dev/x"}, kTimeoutRule + "'1e3'"},
           Case{{"--timeout", "2.", "/dev/x"}, kTimeoutRule + "'2.'"},
           Case{{"--spawn", "/dev/x"}, "give a DEVICE or --spawn, not both"},
           Case{{"/dev/x", "/dev/y"}, "one DEVICE only: '/dev/x' and '/dev/y'"},
           Case{{"--simulator", "/bin/true", "/dev/x"}, "--simulator goes with --spawn"},
       }) {
    auto peer = Peer(c.arguments);
    EXPECT_EQ(ExitCode(*peer), 2) << c.message;
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + c.message + "\n" + kUsageHint);
  }
}

TEST(PeerCommandLine, HelpDocumentsEveryOption) {
  auto peer = Peer({"--help"});
  EXPECT_EQ(ExitCode(*peer), 0);
  // Looks for fragments only, so the help text can be reworded freely as long as each option and
  // its placeholder remain.
  for (const char* option : {"DEVICE", "--spawn", "--simulator PATH", "--queries N",
                             "--timeout SECONDS", "--json", "--help", "Exit status"}) {
    EXPECT_NE(peer->Out().find(option), std::string::npos) << option;
  }
  EXPECT_EQ(peer->Err(), "");
}

TEST(PeerSpawn, SimulatorThatCannotStartFailsClearly) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The two cases fail for different reasons: the first path does not exist, while /dev/null
  // exists but can't be executed, even by root.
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
  // The stream is a temporary, closed at the end of this statement. The script is therefore
  // complete and no longer open for writing when it is run; Linux refuses to execute a file that
  // is open for writing.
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
    // The 5 s limit means something only because the time-out passed below is 20 s: a peer that
    // merely waited for its time-out would exceed it.
    const auto started = std::chrono::steady_clock::now();
    auto peer = Peer({"--spawn", "--timeout", "20", "--simulator", c.simulator});
    EXPECT_EQ(ExitCode(*peer), 1) << c.message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.message;
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + c.message + "\n");
  }
}

TEST_F(FakeGatewayTest, TimeOutIsReportedAsGiven) {
  // The time is shown without trailing zeros, so "0.010" comes back as "0.01 s", while the
  // milliseconds of "0.001" are kept.
  for (const auto& [given, shown] : std::vector<std::pair<std::string, std::string>>{
           {"0.001", "0.001 s"}, {"0.25", "0.25 s"}, {"1.5", "1.5 s"}, {"0.010", "0.01 s"}}) {
    auto peer = Peer({"--timeout", given, pty.SlavePath()});
    // Takes this peer's query off the line; left there, it would be read as the next peer's.
    EXPECT_EQ(pty.Receive(kQuery.size()), kQuery);
    EXPECT_EQ(ExitCode(*peer), 1);
    EXPECT_EQ(peer->Err(), "gatewaypeer: reply 1: no reply within " + shown + "\n");
  }
}

// Both programs copied to a directory of their own: --spawn finds the simulator beside it.
TEST(PeerSpawn, ShowsTheSimulatorsTraceAndTheDecodedReply) {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // directory.
  const auto directory =
      std::filesystem::temp_directory_path() / ("gatewaypeer-spawn-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  std::filesystem::copy_file(GATEWAYSIM_EXE, directory / "gatewaysim",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(GATEWAYPEER_EXE, directory / "gatewaypeer",
                             std::filesystem::copy_options::overwrite_existing);
  // COM2 is removed from the child's environment so that a value set in the user's shell can't
  // change the result.
  ChildProcess peer({(directory / "gatewaypeer").string(), "--spawn"},
                    ChildOptions().Unset("COM2"));
  const auto status = peer.WaitForExit(10s);
  // Cleaned up before the assertions, because a failed ASSERT_TRUE leaves the test at once.
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << peer.Err();
  // Without --json the simulator's trace and the decoded reply share standard output, trace first.
  EXPECT_EQ(MaskLatency(peer.Out()),
            ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply) + kFirstDecoded);
  EXPECT_EQ(peer.Err(), "");
}

TEST(PeerSpawn, SlowFirstTwoRepliesOfARun) {
  auto peer = Peer({"--spawn", "--queries", "2", "--json"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitCode(*peer, 40s), 0) << peer->Err();
  // Together the two replies must take at least 15 s, so the peer's default time-out has to bear
  // slow answers. The clock starts after the launch and so can't overstate the time; the 40 s
  // given to ExitCode replaces its default of 10 s, which would be too short.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(MaskLatency(peer->Out()), kFirstJson + kSecondJson);
  // With --json the simulator's trace goes to standard error.
  EXPECT_EQ(peer->Err(), ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply) +
                             ReaderTrace(0, 0x70, 0) + ReplyTrace(kSecondReply));
}

}  // namespace

namespace {

// Processes still alive (not zombies) whose environment holds `marker`.
std::vector<pid_t> AliveWithMarker(const std::string& marker) {
  // A marker in the environment is inherited by children, so it finds the peer, a wrapper script
  // and the simulator alike, even after their parent has died and they have been given a new one.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    // A process that ended since the listing, or whose environment may not be read, gives an empty
    // string here and is passed over.
    const std::string variables((std::istreambuf_iterator<char>(environ)),
                                std::istreambuf_iterator<char>());
    if (variables.find(marker) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state letter stands two places after the name's closing bracket: in "123 (gatewaysim) Z
    // 1" the bracket is at 15 and the Z at 17. The last bracket is sought because a name may
    // itself contain brackets and spaces. If the line is empty, rfind gives npos, npos + 2 wraps
    // round to 1, and the size check fails, so the process is skipped.
    if (line.size() > line.rfind(')') + 2 && line[line.rfind(')') + 2] != 'Z') {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// One way for the peer to die early; each is repeated with different delays.
struct EarlyEnd {
  const char* name;
  bool wrapper;    // the simulator runs under a script that does not exec it
  bool stopped;    // the simulator is stopped (SIGSTOP) when the peer dies
  int maxDelayMs;  // the peer is killed at a random moment up to this long after its start
};

void PrintTo(const EarlyEnd& c, std::ostream* out) {
  *out << c.name;
}

class PeerKilledTest : public testing::TestWithParam<EarlyEnd> {
 protected:
  // Orphans come to us rather than to init, so that every one of them is reaped here.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    // WNOHANG keeps this from blocking: the loop stops at 0, when the remaining children still
    // run, and at -1, when there are none.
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
    // The echo gives the shell something to do after the simulator, so it can't replace itself
    // with it as some shells do for a last command. The simulator is then a grandchild of the
    // peer. The quotes allow for spaces in the path.
    std::ofstream(simulator) << "#!/bin/sh\n'" << GATEWAYSIM_EXE << "'\necho the simulator ended\n";
    std::filesystem::permissions(simulator, std::filesystem::perms::owner_all);
  }
  // A fixed seed gives the same sequence of delays every time the test is run.
  std::mt19937 random(20261222);
  for (int run = 0; run < 25; ++run) {
    // The search needs the whole "NAME=value" text, as it stands in the environment, while Set
    // takes the two apart. With process id 812 and run 3, the marker ends in "=812-3" and the
    // value is "812-3".
    const std::string marker =
        "GATEWAYSIM_TEST_RUN=" + std::to_string(getpid()) + "-" + std::to_string(run);
    ChildProcess peer(
        {GATEWAYPEER_EXE, "--spawn", "--simulator", simulator},
        ChildOptions().Set("GATEWAYSIM_TEST_RUN", marker.substr(marker.find('=') + 1)));
    if (c.stopped) {
      const auto end = std::chrono::steady_clock::now() + 5s;
      std::vector<pid_t> started;
      // Waits for the peer and its simulator, or for three processes with the wrapper, scanning
      // for at most 5 s.
      while ((started = AliveWithMarker(marker)).size() < (c.wrapper ? 3u : 2u) &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
      // The peer and its simulator; stop the simulator, once it is one (a child not yet past
      // its exec is still the peer).
      for (const pid_t pid : started) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        // The peer must stay running, since its death is what is tested; everything else with the
        // marker is stopped, the wrapper's shell included.
        if (name != "gatewaypeer") kill(pid, SIGSTOP);
      }
    }
    // Drawn in microseconds, so a limit of 10 ms gives 10001 possible moments rather than 11, and
    // the kill can fall between any two steps of the start-up.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<>(0, c.maxDelayMs * 1000)(random)));
    peer.Kill();
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::vector<pid_t> left;
    // The others need a moment to end after the peer, so survivors are looked for again and again;
    // only those still present after 5 s count.
    while (!(left = AliveWithMarker(marker)).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    // Survivors are killed even though the run then fails, so they neither stay on the machine nor
    // disturb later runs. The vector still holds them for the count below.
    for (const pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_EQ(left.size(), 0u) << "run " << run;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// The stopped cases have the shortest delay because they have already waited for the simulator to
// appear; the wrapper alone gets 30 ms, as it has one more program to start.
INSTANTIATE_TEST_SUITE_P(Spawn, PeerKilledTest,
                         testing::Values(EarlyEnd{"InItsFirstMilliseconds", false, false, 10},
                                         EarlyEnd{"UnderAWrapperScript", true, false, 30},
                                         EarlyEnd{"WhileTheSimulatorIsStopped", false, true, 5},
                                         EarlyEnd{"UnderAWrapperWhileStopped", true, true, 5}),
                         [](const testing::TestParamInfo<EarlyEnd>& info) {
                           // These names become part of the test names, so they must be unique and
                           // hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
