// gatewaysim-run's faults end to end: the bytes each seed foretells arrive, the wire log says
// each fault where it was done, pauses hold their own direction alone, and a host sees what the
// faults did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/expected_trace.h"
#include "tests/run_harness.h"
#include "tests/wait_until.h"
#include "tests/wire_log_lines.h"

namespace {

// What --fault drop, flip and noise make of `sent` in one direction (`arrow` '<' or '>'), by the
// rule the manual gives under --seed, worked out here on its own; `notes` gets the wire log's
// fault lines (without their times).
struct ByteFaultChances {
  double noise = 0;
  double drop = 0;
  double flip = 0;
};

Bytes ForeseeByteFaults(const Bytes& sent, std::uint64_t seed, char arrow,
                        const ByteFaultChances& chances, std::vector<std::string>& notes) {
  std::uint64_t state = seed ^ (arrow == '<' ? 0 : 0xd1b54a32d192ed03ULL);
  const auto draw = [&state] {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  const auto hits = [&draw](double chance) {
    return static_cast<double>(draw() >> 11) / 9007199254740992.0 < chance;
  };
  const auto hex = [](unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return std::string(text);
  };
  Bytes arrived;
  for (std::size_t at = 0; at < sent.size(); ++at) {
    const auto note = [&](const std::string& what, const std::string& detail) {
      notes.push_back(std::string(1, arrow) + " " + what + " at sent byte " + std::to_string(at) +
                      ": " + detail);
    };
    if (chances.noise > 0 && hits(chances.noise)) {
      const auto inserted = static_cast<unsigned char>(draw() & 0xFF);
      note("noise", hex(inserted));
      arrived.push_back(inserted);
    }
    if (chances.drop > 0 && hits(chances.drop)) {
      note("drop", hex(sent[at]));
      continue;
    }
    unsigned char byte = sent[at];
    if (chances.flip > 0 && hits(chances.flip)) {
      byte = static_cast<unsigned char>(byte ^ (1U << (draw() % 8)));
      note("flip", hex(sent[at]) + " -> " + hex(byte));
    }
    arrived.push_back(byte);
  }
  return arrived;
}

// A host that sends one query and prints, in hex, the COUNT bytes it reads back (fewer when
// they do not come within 60 s, which only bounds a failure).
const std::string kQueryHost =
    "import serial, sys\n"
    "port = serial.Serial(sys.argv[1], 9600, rtscts=True, timeout=60)\n"
    "port.write(bytes([0xa5, 0, 0, 0x70, 0]))\n"
    "print(port.read(int(sys.argv[2])).hex(' '))\n";

// A fault keeps its own line, and the decoded lines say what arrived after it: with noise
// (seed 1) a byte lands in the reply's payload, which the packet's len then ends before, and
// every byte flipped leaves nothing but bytes outside any packet. However the reply was
// chunked, the line of the fault inside the packet comes before the packet's.
TEST_F(RunTest, WireLogSaysWhatArrivedAfterTheFaults) {
  const std::string wire = scratch / "wire.log";
  struct Case {
    std::string fault;
    std::string arrives;
    std::vector<std::string> faults;  // the gateway's direction's, flips left out
    std::vector<std::string> units;
  };
  const std::string flipped = "a7 ad 01 20 40 4e 2d 08 03 44 10 12 80 08 07 26 10 14 41 10";
  const std::string noisyPacket =
      "= < data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, channel 3 = 8803, "
      "channel 0 = 17156";
  for (const Case& c : {
           Case{"<noise=0.2",
                "27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 63 22 00 04 43",
                {"! < noise at sent byte 15: 63", "! < noise at sent byte 19: 9c"},
                {"= < acknowledgement 0x27", noisyPacket, "= < 2 bytes outside any packet: 9c 00"}},
           Case{"<flip=1", flipped, {}, {"= < 20 bytes outside any packet: " + flipped}},
       }) {
    auto run = Run(
        {"--wire", wire, "--fault", c.fault, "--", SYSTEM_PYTHON, "-c", kQueryHost, "{}", "20"});
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), c.arrives + "\n") << c.fault;
    std::vector<std::string> faults;
    std::vector<std::string> units;
    std::size_t faultInPacket = 0;
    std::size_t packetLine = 0;
    const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.rfind("! <", 0) == 0 && line.find(" flip ") == std::string::npos) {
        faults.push_back(line);
      }
      if (line == "! < noise at sent byte 15: 63") faultInPacket = i;
      if (line.rfind("= <", 0) == 0) units.push_back(line);
      if (line == noisyPacket) packetLine = i;
    }
    EXPECT_EQ(faults, c.faults) << c.fault;
    EXPECT_EQ(units, c.units) << c.fault;
    if (!c.faults.empty()) {
      EXPECT_LT(faultInPacket, packetLine) << c.fault;
    }
    std::filesystem::remove(wire);
  }
}

// Drop, flip and noise on the reply, for two seeds: exactly the bytes the seed foretells arrive,
// and the wire log says each fault, at its byte, in the order done.
TEST_F(RunTest, ByteFaultsAreTheSeedsAndLogged) {
  const std::string wire = scratch / "wire.log";
  for (const std::uint64_t seed : {std::uint64_t{7}, std::uint64_t{20261224}}) {
    std::vector<std::string> notes;
    const Bytes arrives = ForeseeByteFaults(kFirstReply, seed, '<', {0.25, 0.25, 0.5}, notes);
    auto run = Run({"--wire", wire, "--seed", std::to_string(seed), "--fault", "<flip=0.5",
                    "--fault", "<noise=0.25", "--fault", "<drop=0.25", "--", SYSTEM_PYTHON, "-c",
                    kQueryHost, "{}", std::to_string(arrives.size())});
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), HexOf(arrives) + "\n") << seed;
    EXPECT_EQ(run->Err(), "gatewaysim-run: faults on, seed " + std::to_string(seed) + "\n");
    std::vector<std::string> logged;
    std::string carried;
    for (const std::string& line : UntimedLines(ReadFile(wire))) {
      if (line.rfind("! ", 0) == 0) logged.push_back(line.substr(2));
      if (line.rfind("< ", 0) == 0) carried.append(" ").append(line, 2);
    }
    EXPECT_EQ(logged, notes) << seed;
    EXPECT_EQ(carried, std::string(" ").append(HexOf(arrives))) << seed;
    std::filesystem::remove(wire);
  }
}

// The '!' lines are in the order of the bytes they are on, whatever is done at a piece's start:
// a byte lost just before a piece is logged before the piece's split and its delay.
TEST_F(RunTest, FaultLinesAreInTheBytesOrder) {
  std::vector<std::string> notes;
  const Bytes arrives = ForeseeByteFaults(kFirstReply, 7, '<', {0, 0.4, 0}, notes);
  const std::string wire = scratch / "wire.log";
  auto run = Run({"--wire", wire, "--seed", "7", "--fault", "<split=3", "--fault", "<drop=0.4",
                  "--fault", "<delay=1", "--", SYSTEM_PYTHON, "-c", kQueryHost, "{}",
                  std::to_string(arrives.size())});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), HexOf(arrives) + "\n");
  const std::regex kAtByte("^! < [a-z]+ at sent byte ([0-9]+)");
  long before = -1;
  std::size_t drops = 0;
  for (const std::string& line : UntimedLines(ReadFile(wire))) {
    std::smatch at;
    if (!std::regex_search(line, at, kAtByte)) continue;
    drops += line.find(" drop ") != std::string::npos;
    EXPECT_GE(std::stol(at[1]), before) << line;
    before = std::stol(at[1]);
  }
  EXPECT_EQ(drops, kFirstReply.size() - arrives.size());
}

// The log's times never go back, whatever came last: a '!' line after the last chunk (a hang-up
// that keeps the line down) and then the packet it cut off, said at the close. A byte lost at
// the end of a chunk is said with that chunk, not held for the direction's next one: here the
// reply's last byte, lost, is said before the byte the host sends once it has the rest.
TEST_F(RunTest, WireLogTimesNeverGoBackAndALostLastByteIsSaidAtOnce) {
  std::uint64_t seed = 1;
  std::vector<std::string> notes;
  for (;; ++seed, notes.clear()) {
    ForeseeByteFaults(kFirstReply, seed, '<', {0, 0.3, 0}, notes);
    if (!notes.empty() && notes.back() == "< drop at sent byte 19: 00") break;
  }
  const Bytes arrives = ForeseeByteFaults(kFirstReply, seed, '<', {0, 0.3, 0}, notes);
  // The reply's last byte may reach the relay in a read of its own, after the host has all it
  // counts (a busy machine's pty hands a write over in pieces): the host sends its byte only
  // once the test has seen the loss said, which it is without any more of the reply's
  // direction. Once its byte is sent, the host stays until the test has seen the relay take
  // it: a relay told to stop stops, and a byte it has not read by then is never logged. The
  // read's time-out only bounds a failure: the bytes counted all arrive.
  const std::string host =
      "import serial, sys\n"
      "port = serial.Serial(sys.argv[1], 9600, rtscts=True, timeout=60)\n"
      "port.write(bytes([0xa5, 0, 0, 0x70, 0]))\n"
      "got = port.read(int(sys.argv[2]))\n"
      "if len(sys.argv) > 3:\n"
      "    open(sys.argv[3]).readline()\n"
      "try:\n"
      "    port.write(bytes([0x0d]))\n"
      "    port.flush()\n"
      "    sent = True\n"
      "except Exception:  # the line gone: pyserial's error, or tcdrain's\n"
      "    sent = False\n"
      "print(got.hex(' '), flush=True)\n"
      "if sent and len(sys.argv) > 4:\n"
      "    open(sys.argv[4]).readline()\n";
  struct Case {
    std::vector<std::string> faults;
    std::size_t count;
    std::string printed;
    bool sent;  // the host's last byte reaches the relay: the line is up
  };
  const Case cases[] = {
      {{"--fault", "<hangup=10"}, 10, "27 a5 00 00 00 0e 29 00 01 45", false},
      {{"--seed", std::to_string(seed), "--fault", "<drop=0.3"},
       arrives.size(),
       HexOf(arrives),
       true},
  };
  const std::string wire = scratch / "wire.log";
  const std::string fifo = MakeFifo();
  const std::string lossSaid = scratch / "loss-said";
  ASSERT_EQ(mkfifo(lossSaid.c_str(), 0600), 0);
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--wire", wire};
    arguments.insert(arguments.end(), c.faults.begin(), c.faults.end());
    const std::vector<std::string> command = {"--", SYSTEM_PYTHON, "-c",
                                              host, "{}",          std::to_string(c.count)};
    arguments.insert(arguments.end(), command.begin(), command.end());
    if (c.sent) arguments.insert(arguments.end(), {lossSaid, fifo});
    auto run = Run(arguments);
    if (c.sent) {
      EXPECT_TRUE(WaitForWireLine(wire, "! < drop at sent byte 19: 00", 30s)) << ReadFile(wire);
      Release(lossSaid);
      EXPECT_TRUE(WaitForWireLine(wire, "> 0d", 30s)) << ReadFile(wire);
      Release(fifo);
    }
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), c.printed + "\n") << c.faults.back();
    const std::string log = ReadFile(wire);
    std::istringstream in(log);
    long long before = -1;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const long long micros = std::stoll(line.substr(0, line.find(' ')));
      EXPECT_GE(micros, before) << c.faults.back() << "\n" << log;
      before = micros;
      lines.push_back(line.substr(11));
    }
    if (c.faults.back() == "<drop=0.3") {
      const auto sent = std::find(lines.begin(), lines.end(), "> 0d");
      EXPECT_NE(sent, lines.end()) << log;
      EXPECT_NE(std::find(lines.begin(), sent, "! < drop at sent byte 19: 00"), sent) << log;
    }
    std::filesystem::remove(wire);
  }
}

// Split into single bytes both ways, with flips: two runs of one seed log the same lines, times
// apart, and each piece of one byte comes after a split line.
TEST_F(RunTest, SameSeedGivesTheSameWireLog) {
  std::vector<std::string> notes;
  const Bytes arrives = ForeseeByteFaults(kFirstReply, 5, '<', {0, 0, 0.3}, notes);
  std::vector<std::string> logs[2];
  for (std::vector<std::string>& log : logs) {
    const std::string wire = scratch / "wire.log";
    auto run = Run({"--wire", wire, "--seed", "5", "--fault", "split=1", "--fault", "<flip=0.3",
                    "--", SYSTEM_PYTHON, "-c", kQueryHost, "{}", "20"});
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), HexOf(arrives) + "\n");
    log = UntimedLines(ReadFile(wire));
    std::filesystem::remove(wire);
  }
  EXPECT_EQ(logs[0], logs[1]);
  ASSERT_GE(logs[0].size(), 5u);
  EXPECT_EQ(logs[0][0], "> a5");
  EXPECT_EQ(logs[0][1], "! > split at sent byte 1");
  EXPECT_EQ(logs[0][2], "> 00");
  std::size_t splits = 0;
  for (const std::string& line : logs[0])
    splits += line.find(" split at sent byte ") != std::string::npos;
  EXPECT_EQ(splits, 4u + 19u);
}

// Stall and delay hold the bytes, and lose none: the reply arrives whole, and late by both.
TEST_F(RunTest, StallAndDelayHoldTheBytes) {
  const std::string wire = scratch / "wire.log";
  const auto start = std::chrono::steady_clock::now();
  auto run = Run({"--wire", wire, "--fault", "<stall=10:300", "--fault", ">delay=200", "--",
                  SYSTEM_PYTHON, "-c", kQueryHost, "{}", "20"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(run->Out(), HexOf(kFirstReply) + "\n");
  const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "! > delay at sent byte 0: 200 ms"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "! < stall at sent byte 10: 300 ms"),
            lines.end());
}

// Each direction's pauses hold that direction alone: while the host's bytes are held by a stall
// or a delay, what the simulator sends reaches the host at once, and while the simulator's are
// held, what the host sends reaches the simulator. The pauses last a minute; each check waits
// far less, and the run's end cuts the pause short.
TEST_F(RunTest, APauseHoldsItsOwnDirectionAlone) {
  const std::string wire = scratch / "wire.log";
  const std::string fifo = MakeFifo();
  struct Case {
    std::string fault;
    std::string note;  // the wire log's line once the pause has begun
  };
  // The host's bytes held: the simulator speaks once the pause has begun, and the host hears it.
  for (const Case& c : {Case{">stall=1:60000", "! > stall at sent byte 1: 60000 ms"},
                        Case{">delay=60000", "! > delay at sent byte 0: 60000 ms"}}) {
    const std::string simulator = SimulatorScript(
        "stty -F \"$COM2\" raw -echo crtscts || exit 1\n"
        "read x < '" +
        fifo + "'\nprintf hello > \"$COM2\"\nexec sleep 600");
    const std::string host =
        "import os, select, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "os.write(fd, b'qq')\n"
        "got = b''\n"
        "end = time.monotonic() + 20\n"
        "while len(got) < 5 and time.monotonic() < end:\n"
        "    ready, _, _ = select.select([fd], [], [], end - time.monotonic())\n"
        "    if ready:\n"
        "        got += os.read(fd, 64)\n"
        "print(got.hex(' '))\n";
    // The stand-in's line is left at 38400: no wire between it and the host.
    auto run = Run({"--no-pace", "--wire", wire, "--simulator", simulator, "--fault", c.fault, "--",
                    SYSTEM_PYTHON, "-c", host, "{}"});
    EXPECT_TRUE(WaitForWireLine(wire, c.note, 10s)) << c.fault << ": " << ReadFile(wire);
    Release(fifo);
    EXPECT_EQ(ExitCode(*run), 0) << c.fault << ": " << run->Err();
    EXPECT_EQ(run->Out(), "68 65 6c 6c 6f\n") << c.fault;
    std::filesystem::remove(wire);
  }
  // The simulator's bytes held: the host speaks once the pause has begun, and the simulator
  // hears it. The host's second wait is on a fifo of its own: opened again, the first one could
  // still have the first release's writer, whose close would end the wait at once.
  const std::string heard = scratch / "heard";
  const std::string last = scratch / "last";
  ASSERT_EQ(mkfifo(last.c_str(), 0600), 0);
  for (const Case& c : {Case{"<stall=1:60000", "! < stall at sent byte 1: 60000 ms"},
                        Case{"<delay=60000", "! < delay at sent byte 0: 60000 ms"}}) {
    const std::string simulator = SimulatorScript(
        "stty -F \"$COM2\" raw -echo crtscts || exit 1\n"
        "printf ww > \"$COM2\"\nhead -c 4 \"$COM2\" > '" +
        heard + ".part'\nmv '" + heard + ".part' '" + heard + "'\nexec sleep 600");
    // The stand-in's line is left at 38400: no wire between it and the host.
    auto run = Run({"--no-pace", "--wire", wire, "--simulator", simulator, "--fault", c.fault, "--",
                    "sh", "-c", "read x < \"$2\"; printf ping > \"$1\"; read x < \"$3\"", "sh",
                    "{}", fifo, last});
    EXPECT_TRUE(WaitForWireLine(wire, c.note, 10s)) << c.fault << ": " << ReadFile(wire);
    Release(fifo);
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(heard); }, 10s)) << c.fault;
    EXPECT_EQ(ReadFile(heard), "ping") << c.fault;
    Release(last);
    EXPECT_EQ(ExitCode(*run), 0) << c.fault << ": " << run->Err();
    std::filesystem::remove(heard);
    std::filesystem::remove(wire);
  }
}

// gatewaypeer as the host: a reply split into single bytes passes; one whose bytes are flipped
// is reported as a bad reply, and a line that hangs up mid-reply as that.
TEST_F(RunTest, GatewaypeerShowsWhatTheFaultsDo) {
  struct Case {
    std::string fault;
    int status;
    std::string out;  // what its standard output holds
    std::string err;  // what its standard error holds
  };
  const std::string said = "gatewaysim-run: faults on, seed 1\n";
  for (const Case& c : {
           Case{"<split=1", 0, "  raw        " + HexOf(kFirstReply) + "\n", said},
           Case{"<flip=1", 1, "",
                said + "gatewaypeer: reply 1: reply starts with 0xa7, not the acknowledgement "
                       "byte 0x27\n"},
           Case{"<hangup=10", 1, "",
                said + "gatewaypeer: reply 1: line failed while waiting: the line hung up "
                       "(error 5)\n"},
       }) {
    auto run = Run({"--fault", c.fault, "--", PeerBesideUs(), "--timeout", "10", "{}"});
    EXPECT_EQ(ExitCode(*run), c.status) << c.fault << ": " << run->Err();
    EXPECT_NE(run->Out().find(c.out), std::string::npos) << c.fault << ": " << run->Out();
    EXPECT_NE(run->Err().find(c.err), std::string::npos) << c.fault << ": " << run->Err();
    EXPECT_EQ(RemoveKeptLogs(), c.status == 0 ? 0 : 1) << c.fault;
  }
}

}  // namespace
