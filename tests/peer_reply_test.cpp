// gatewaypeer run as a user runs it, against a scripted fake gateway on a pseudo-terminal and
// against the real gatewaysim. The same cases run against the Windows build under Wine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "tests/expected_trace.h"
#include "tests/peer_expected.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

class FakeGatewayTest : public testing::Test {
 protected:
  // Waits for the peer's query, exactly, and answers with `reply`. Returns how much the peer had
  // read (BytesReadBy) before the reply went out.
  long long AnswerQuery(ChildProcess& peer, const Bytes& reply) {
    EXPECT_EQ(pty.Receive(kQuery.size()), kQuery);
    const long long readBefore = BytesReadBy(peer.Pid());
    if (!reply.empty()) pty.Send(reply);
    return readBefore;
  }

  PtyPair pty;
};

TEST_F(FakeGatewayTest, DecodesTheReply) {
  auto peer = Peer({pty.SlavePath()});
  AnswerQuery(*peer, kFirstReply);
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  EXPECT_EQ(MaskLatency(peer->Out()), kFirstDecoded);
  EXPECT_EQ(peer->Err(), "");
}

TEST_F(FakeGatewayTest, PrintsJsonForScripts) {
  auto peer = Peer({"--json", pty.SlavePath()});
  AnswerQuery(*peer, kFirstReply);
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  EXPECT_EQ(MaskLatency(peer->Out()), kFirstJson);
}

TEST_F(FakeGatewayTest, PacketWithoutReadingsHasNoMote) {
  auto peer = Peer({"--json", pty.SlavePath()});
  AnswerQuery(*peer, {0x27, 0xA5, 0x34, 0x12, 0x00, 0x00});
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  // The address is not checked, only shown.
  EXPECT_EQ(MaskLatency(peer->Out()),
            "{\"reply\":1,\"ack\":39,\"address\":4660,\"moteid\":null,\"readings\":[],"
            "\"raw\":\"27 a5 34 12 00 00\",\"latency_ms\":T}\n");
}

TEST_F(FakeGatewayTest, LargestPacketIsDecodedWithItsAddress) {
  // 82 readings: len 248, the most that fit.
  Bytes reply = {0x27, 0xA5, 0xCD, 0xAB, 0x00, 248, 0x07, 0x00};
  std::string readings;
  for (int i = 1; i <= 82; ++i) {
    reply.insert(reply.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), 0});
    readings += "  channel " + std::to_string(i) + "  " + std::to_string(i) + "\n";
  }
  auto peer = Peer({pty.SlavePath()});
  AnswerQuery(*peer, reply);
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  const std::string out = MaskLatency(peer->Out());
  EXPECT_EQ(out.substr(0, out.find("  raw")),
            "reply 1: acknowledgement 0x27, 254 bytes in T ms\n"
            "  address    0xabcd\n"
            "  moteid     7\n" +
                readings);
}

// What is queued before the query is not its answer: it is taken off the line and counted.
TEST_F(FakeGatewayTest, StaleInputIsDiscardedAndCounted) {
  for (const auto& [stale, said] : std::vector<std::pair<Bytes, std::string>>{
           {kSecondReply, "discarded 20 stale bytes before query 1"},
           {{0x27}, "discarded 1 stale byte before query 1"}}) {
    pty.Send(stale);
    ASSERT_TRUE(pty.WaitForPending(static_cast<int>(stale.size())));
    auto peer = Peer({pty.SlavePath()});
    AnswerQuery(*peer, kFirstReply);
    EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
    EXPECT_EQ(MaskLatency(peer->Out()), kFirstDecoded);
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + said + "\n");
  }
}

struct BadReply {
  const char* name;
  Bytes reply;
  bool hangUp;  // the gateway's end goes away after the reply
  const char* message;
};

void PrintTo(const BadReply& c, std::ostream* out) {
  *out << c.name;
}

class BadReplyTest : public FakeGatewayTest, public testing::WithParamInterface<BadReply> {};

Bytes WithPayload(Bytes header, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) header.push_back(static_cast<std::uint8_t>(i));
  return header;
}

// The peer's failure on `c`: `arguments` (the device last) given to it.
void FailsClearlyWithinTheTimeout(PtyPair& pty, const BadReply& c,
                                  const std::vector<std::string>& arguments,
                                  const std::string& out) {
  auto peer = Peer(arguments);
  EXPECT_EQ(pty.Receive(kQuery.size()), kQuery);
  const long long readBeforeReply = BytesReadBy(peer->Pid());
  if (!c.reply.empty()) pty.Send(c.reply);
  // From the reply on: starting the peer (Wine's start-up above all) is no part of its timeout.
  const auto started = std::chrono::steady_clock::now();
  if (c.hangUp) {
    // Only once the peer has taken the reply's bytes, so that the hang-up meets it waiting for
    // the rest (and not still finishing the query's write). The line's queue cannot tell: bytes
    // show on the slave side a moment after they are sent, and leave it when the peer reads
    // them; what the peer has read can.
    const auto replySize = static_cast<long long>(c.reply.size());
    ASSERT_TRUE(
        WaitUntil([&] { return BytesReadBy(peer->Pid()) - readBeforeReply >= replySize; }, 5s));
    ASSERT_TRUE(pty.WaitForPending(0));
    pty.CloseMaster();
  }
  EXPECT_EQ(ExitCode(*peer, 5s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(peer->Err(), std::string("gatewaypeer: reply 1: ") + c.message + "\n");
  EXPECT_EQ(peer->Out(), out);
}

TEST_P(BadReplyTest, FailsClearlyWithinTheTimeout) {
  const BadReply& c = GetParam();
  if (c.hangUp && PeerIsWindows()) {
    GTEST_SKIP() << "a Windows port does not see its far end go: the line only falls silent";
  }
  FailsClearlyWithinTheTimeout(pty, c, {"--timeout", "0.5", pty.SlavePath()}, "");
}

// With --json, standard output gets the failure too, as the one JSON object a script reads.
TEST_P(BadReplyTest, WithJsonTheFailureIsAnObjectOnStandardOutputToo) {
  const BadReply& c = GetParam();
  if (c.hangUp && PeerIsWindows()) {
    GTEST_SKIP() << "a Windows port does not see its far end go: the line only falls silent";
  }
  FailsClearlyWithinTheTimeout(
      pty, c, {"--json", "--timeout", "0.5", pty.SlavePath()},
      std::string("{\"error\":\"reply 1: ") + c.message + "\",\"status\":1}\n");
}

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
        // Every byte that follows is counted, however many.
        BadReply{"LenFarShorterThanWhatArrived", WithPayload({0x27, 0xA5, 0, 0, 0, 11}, 311), false,
                 "data packet longer than its len (11): 300 more bytes followed it"},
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

// Noise for as long as the object lives, faster than the peer can take it: a device gone wild.
class Flood {
 public:
  explicit Flood(const PtyPair& pty) : master_(pty.Master()) {
    // Never blocked for good: the thread must see `stop_` once nobody reads any more.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] {
      const Bytes noise(4096, 0x55);
      while (!stop_) {
        if (write(master_, noise.data(), noise.size()) < 0) {
          pollfd writable{master_, POLLOUT, 0};
          poll(&writable, 1, 10);
        }
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  int master_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The discard before a query counts against the time-out: a line that never falls quiet is
// given up on then, and no query is sent into the noise.
TEST_F(FakeGatewayTest, LineThatKeepsSendingFailsWithinTheTimeout) {
  Flood flood(pty);
  ASSERT_TRUE(WaitUntil([&] { return pty.PendingForSlave() >= 1024; }, 5s));
  auto peer = Peer({"--timeout", "1", pty.SlavePath()});
  // From the line's set-up on: starting the peer (Wine's start-up above all) is no part of it.
  ASSERT_TRUE(pty.WaitForSettings(LineConfigured, 30s)) << peer->Err();
  const auto configured = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitCode(*peer, 10s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - configured, 3s);
  EXPECT_TRUE(std::regex_match(peer->Err(),
                               std::regex("gatewaypeer: the line kept sending: [0-9]+ bytes "
                                          "discarded in 1 s, no quiet moment to send query 1\n")))
      << peer->Err();
  EXPECT_EQ(peer->Out(), "");
  EXPECT_EQ(pty.ReceiveUntilQuiet(50ms), Bytes{});
}

// Bytes after the packet are counted until the line falls quiet, and for no longer than the
// time-out: a line that never does is reported with what came by then.
TEST_F(FakeGatewayTest, BytesThatKeepComingAfterTheReplyAreCountedForTheTimeout) {
  auto peer = Peer({"--timeout", "0.5", pty.SlavePath()});
  AnswerQuery(*peer, WithPayload({0x27, 0xA5, 0, 0, 0, 11}, 11));
  const auto started = std::chrono::steady_clock::now();
  Flood flood(pty);
  EXPECT_EQ(ExitCode(*peer, 10s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(std::regex_match(peer->Err(),
                               std::regex("gatewaypeer: reply 1: data packet longer than its len "
                                          "\\(11\\): [0-9]+ more bytes followed it, still "
                                          "coming after 0\\.5 s\\n")))
      << peer->Err();
  EXPECT_EQ(peer->Out(), "");
}

TEST_F(FakeGatewayTest, TimeOutIsReportedAsGiven) {
  for (const auto& [given, shown] : std::vector<std::pair<std::string, std::string>>{
           {"0.001", "0.001 s"}, {"0.25", "0.25 s"}, {"1.5", "1.5 s"}, {"0.010", "0.01 s"}}) {
    auto peer = Peer({"--timeout", given, pty.SlavePath()});
    EXPECT_EQ(pty.Receive(kQuery.size()), kQuery);
    EXPECT_EQ(ExitCode(*peer), 1);
    EXPECT_EQ(peer->Err(), "gatewaypeer: reply 1: no reply within " + shown + "\n");
  }
}

// What a peer run with nothing on a line ended with.
struct PeerEnd {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the peer to its end, on a command line that reaches no line. gatewaypeer says something
// before every failure, so an end with status 1 and nothing said is not the program's: under
// Wine it is the loader giving up on a start on a loaded machine (seen about once in a few
// hundred starts, never without load). Such a start, and only it, is made again, twice at most.
PeerEnd RunPeerToItsEnd(const std::vector<std::string>& arguments) {
  for (int start = 1;; ++start) {
    auto peer = Peer(arguments);
    PeerEnd end;
    end.status = ExitCode(*peer);
    end.out = peer->Out();
    end.err = peer->Err();
    const bool silent = end.status == 1 && end.out.empty() && end.err.empty();
    if (!PeerIsWindows() || !silent || start == 3) return end;
  }
}

// A message with what JSON must escape in it (here from the device's name) is still one valid
// JSON string.
TEST(PeerJsonError, MessageIsEscaped) {
  const std::string device = "/nonexistent/say \"hi\"\\now\tor\x01never";
  const PeerEnd end = RunPeerToItsEnd({"--json", device});
  EXPECT_EQ(end.status, 1);
  const std::string prefix = "gatewaypeer: cannot open " + device;
  const std::string err = end.err;
  ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
  ASSERT_EQ(err.back(), '\n');
  const std::string rest = err.substr(prefix.size(), err.size() - prefix.size() - 1);
  EXPECT_EQ(end.out,
            "{\"error\":\"cannot open /nonexistent/say \\\"hi\\\"\\\\now\\tor\\u0001never" + rest +
                "\",\"status\":1}\n");
}

// A line the peer was given (a console port by mistake, a terminal in use) is left with the
// settings it had, however the peer ends: by itself, by a failure, or by a signal.
TEST(PeerLeavesTheLine, AsItWasFoundHoweverThePeerEnds) {
  if (PeerIsWindows()) {
    GTEST_SKIP() << "Wine's comm state cannot hold a cooked terminal's settings to give back";
  }
  // SIGQUIT's default would leave a core file.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  struct Ending {
    const char* name;
    Bytes reply;  // sent once the query is in, unless a signal is
    int signal;   // sent instead of a reply
    int status;
  };
  for (const Ending& c : {
           Ending{"a reply", kFirstReply, 0, 0},
           Ending{"a bad reply", {0x41}, 0, 1},
           Ending{"SIGTERM", {}, SIGTERM, 128 + SIGTERM},
           Ending{"SIGINT", {}, SIGINT, 128 + SIGINT},
           Ending{"SIGHUP", {}, SIGHUP, 128 + SIGHUP},
           Ending{"SIGQUIT", {}, SIGQUIT, 128 + SIGQUIT},
           Ending{"SIGUSR1", {}, SIGUSR1, 128 + SIGUSR1},
           Ending{"SIGUSR2", {}, SIGUSR2, 128 + SIGUSR2},
           Ending{"SIGALRM", {}, SIGALRM, 128 + SIGALRM},
           Ending{"SIGXCPU", {}, SIGXCPU, 128 + SIGXCPU},
           Ending{"SIGRTMIN", {}, SIGRTMIN, 128 + SIGRTMIN},
       }) {
    PtyPair pty(PtyPair::Mode::Cooked);
    pty.SetSpeed(B38400);
    const termios found = pty.Settings();
    ASSERT_EQ(cfgetospeed(&found), B38400);
    ASSERT_NE(found.c_lflag & ICANON, 0u);

    auto peer = Peer({"--timeout", "5", pty.SlavePath()});
    EXPECT_EQ(pty.Receive(kQuery.size()), kQuery) << c.name;
    if (c.signal != 0) {
      kill(peer->Pid(), c.signal);
    } else {
      pty.Send(c.reply);
    }
    EXPECT_EQ(ExitCode(*peer), c.status) << c.name << ": " << peer->Err();
    EXPECT_EQ(SettingsChanged(found, pty.Settings()), "") << c.name;
  }
}

// Both programs copied to a directory of their own: --spawn finds the simulator beside it.

// Whether every argument is ASCII. The Windows build is handed its arguments in the ANSI code
// page, not as the UTF-8 bytes given here, so a letter beyond ASCII reaches it as another byte.
bool AllAscii(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    for (const char c : argument) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

const std::string kTimeoutRule =
    "--timeout takes a number of seconds from 0.001 to 86400, to the millisecond, not ";

TEST(PeerCommandLine, MistakesExitWithTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  for (const Case& c : {
           Case{{}, "no DEVICE given (or --spawn to start a simulator)"},
           Case{{"--bogus"}, "unknown option '--bogus'"},
           // A letter is named as itself, wherever it stands in a cluster.
           Case{{"-z", "COM7"}, "unknown option '-z'"},
           Case{{"-zq", "COM7"}, "unknown option '-z'"},
           Case{{"COM7", "--queries", "2", "-qz"}, "unknown option '-q'"},
           // A letter beyond ASCII comes a byte at a time: it is named whole.
           Case{{"-\u00e9", "COM7"}, "unknown option '-\u00e9'"},
           Case{{"COM7", "-\u00e9q"}, "unknown option '-\u00e9'"},
           Case{{"--spawn", "--simulator", ""}, "option --simulator needs a value"},
           Case{{"--spawn", "--simulator="}, "option --simulator needs a value"},
           Case{{"--queries", "0", "COM7"},
                "--queries takes a whole number from 1 to 1000000, not '0'"},
           Case{{"--queries", "2x", "COM7"},
                "--queries takes a whole number from 1 to 1000000, not '2x'"},
           Case{{"COM7", "--queries"}, "option --queries needs a value"},
           Case{{"--timeout", "-1", "COM7"}, kTimeoutRule + "'-1'"},
           Case{{"--timeout", "0", "COM7"}, kTimeoutRule + "'0'"},
           // Below a millisecond, or finer than one: more than a time-out can honour.
           Case{{"--timeout", "0.0004", "COM7"}, kTimeoutRule + "'0.0004'"},
           Case{{"--timeout", "0.0015", "COM7"}, kTimeoutRule + "'0.0015'"},
           Case{{"--timeout", "86400.001", "COM7"}, kTimeoutRule + "'86400.001'"},
           Case{{"--timeout", "1e3", "COM7"}, kTimeoutRule + "'1e3'"},
           Case{{"--timeout", "2.", "COM7"}, kTimeoutRule + "'2.'"},
           Case{{"--spawn", "COM7"}, "give a DEVICE or --spawn, not both"},
           Case{{"COM7", "COM8"}, "one DEVICE only: 'COM7' and 'COM8'"},
           Case{{"--simulator", "/bin/true", "COM7"}, "--simulator goes with --spawn"},
       }) {
    if (PeerIsWindows() && !AllAscii(c.arguments)) continue;
    const PeerEnd end = RunPeerToItsEnd(c.arguments);
    EXPECT_EQ(end.status, 2) << c.message;
    EXPECT_EQ(end.err, "gatewaypeer: " + c.message + "\n" + kUsageHint);
  }
}

// With --json, a mistake on the command line is an object on standard output too, wherever
// --json stands; without it standard output stays empty.
TEST(PeerCommandLine, MistakesWithJsonAreAnObjectToo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  for (const Case& c : {
           Case{{"--json", "--bogus"}, "{\"error\":\"unknown option '--bogus'\",\"status\":2}\n"},
           Case{{"--queries", "0", "COM7", "--json"},
                "{\"error\":\"--queries takes a whole number from 1 to 1000000, not '0'\","
                "\"status\":2}\n"},
           Case{{"--json"},
                "{\"error\":\"no DEVICE given (or --spawn to start a simulator)\",\"status\":2}\n"},
           Case{{"--json", "-zq"}, "{\"error\":\"unknown option '-z'\",\"status\":2}\n"},
           Case{{"--json", "-\u00e9"}, "{\"error\":\"unknown option '-\u00e9'\",\"status\":2}\n"},
           Case{{"--simulator", "", "--spawn", "--json"},
                "{\"error\":\"option --simulator needs a value\",\"status\":2}\n"},
           Case{{"--bogus"}, ""},
           // After --, it is a DEVICE, not an option.
           Case{{"COM7", "--", "--json"}, ""},
       }) {
    if (PeerIsWindows() && !AllAscii(c.arguments)) continue;
    const PeerEnd end = RunPeerToItsEnd(c.arguments);
    EXPECT_EQ(end.status, 2) << c.out;
    EXPECT_EQ(end.out, c.out);
  }
}

// A DEVICE whose name is not UTF-8 could not be named in the JSON the peer writes: it is refused
// as a mistake, with JSON or without.
TEST(PeerCommandLine, DeviceThatIsNotUtf8IsRefused) {
  if (PeerIsWindows()) GTEST_SKIP() << "Windows names are UTF-16: Wine converts such bytes";
  const std::string message =
      "the DEVICE name is not UTF-8, which JSON cannot carry: name it in UTF-8";
  for (const bool json : {false, true}) {
    std::vector<std::string> arguments = {"/dev/tty\xff"};
    if (json) arguments.insert(arguments.begin(), "--json");
    auto peer = Peer(arguments);
    EXPECT_EQ(ExitCode(*peer), 2) << json;
    EXPECT_EQ(peer->Err(), "gatewaypeer: " + message + "\n" + kUsageHint) << json;
    EXPECT_EQ(peer->Out(), json ? "{\"error\":\"" + message + "\",\"status\":2}\n" : "") << json;
  }
}

TEST(PeerCommandLine, HelpDocumentsEveryOption) {
  auto peer = Peer({"--help"});
  EXPECT_EQ(ExitCode(*peer), 0);
  for (const char* option : {"DEVICE", "--spawn", "--simulator PATH", "--queries N",
                             "--timeout SECONDS", "--json", "--help", "--version", "Exit status"}) {
    EXPECT_NE(peer->Out().find(option), std::string::npos) << option;
  }
  EXPECT_EQ(peer->Err(), "");
}

TEST(PeerCommandLine, VersionIsTheProjectsAndExitsWithZero) {
  // Whatever else is given, as with --help.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--version"}, {"--version", "COM7", "--bogus"}}) {
    auto peer = Peer(arguments);
    EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
    EXPECT_EQ(peer->Out(), "gatewaypeer " GATEWAYSIM_VERSION "\n");
    EXPECT_EQ(peer->Err(), "");
  }
}

}  // namespace

namespace {

// The real simulator on one end of the virtual null-modem that gatewaysim-run serves, the peer on
// the other.
TEST(PeerAgainstSimulator, GetsTheFirstReplyOfARun) {
  const ScratchDir scratch;
  const std::string trace = scratch / "trace.log";
  ChildProcess line({GATEWAYSIM_RUN_EXE, "--serve", "--log", trace});
  ASSERT_TRUE(line.WaitForOut("}\n", 30s)) << line.Err();
  const std::string ready = line.Out();
  const std::string prefix = "{\"device\": \"";
  ASSERT_EQ(ready.substr(0, prefix.size()), prefix) << ready;
  auto peer = Peer({ready.substr(prefix.size(), ready.find('"', prefix.size()) - prefix.size())});
  EXPECT_EQ(ExitCode(*peer, 30s), 0) << peer->Err();
  EXPECT_EQ(MaskLatency(peer->Out()), kFirstDecoded);
  EXPECT_EQ(peer->Err(), "");
  const std::string expected = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(trace).find(expected) != std::string::npos; }, 10s))
      << ReadFile(trace);
  EXPECT_TRUE(line.Terminate());
  EXPECT_EQ(ExitCode(line), 0) << line.Err();
}

TEST(PeerCommandLine, SpawnIsRefusedWhereThereAreNoPseudoTerminals) {
  if (!PeerIsWindows()) GTEST_SKIP() << "--spawn works here";
  auto peer = Peer({"--spawn"});
  EXPECT_EQ(ExitCode(*peer, 30s), 2);
  EXPECT_EQ(peer->Err(),
            "gatewaypeer: --spawn needs a pseudo-terminal pair, which Windows does not have; "
            "start gatewaysim.exe on one end of a virtual COM pair (com0com, for one) and give "
            "the other end as DEVICE\n" +
                kUsageHint);
}

}  // namespace
