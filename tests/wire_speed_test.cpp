// gatewaysim-run's line as the gateway's 9600-baud wire, with the real gatewaysim and a
// pyserial host: a host at the wrong speed does not get the reply, and the wire log says why;
// a host at the gateway's speed gets it exactly, and no sooner than the wire could bring it.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/unprivileged.h"

namespace {

// Sends one query at the speed and stop bits given and prints the COUNT bytes of the reply (20
// unless given) in hex as they come (a second at most for each), then the microseconds from just
// before the query was written to the arrival of the last byte.
const std::string kTimedHost =
    "import serial, sys, time\n"
    "port = serial.Serial(sys.argv[1], int(sys.argv[2]), stopbits=int(sys.argv[3]),\n"
    "                     rtscts=True, timeout=1)\n"
    "sent = time.monotonic()\n"
    "port.write(bytes([0xa5, 0, 0, 0x70, 0]))\n"
    "got = b''\n"
    "last = sent\n"
    "count = int(sys.argv[4]) if len(sys.argv) > 4 else 20\n"
    "while len(got) < count:\n"
    "    byte = port.read(1)\n"
    "    if not byte:\n"
    "        break\n"
    "    got += byte\n"
    "    last = time.monotonic()\n"
    "print(got.hex(' '))\n"
    "print(int((last - sent) * 1e6))\n";

std::string Hex(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, text.empty() ? "%02x" : " %02x", byte);
    text += pair;
  }
  return text;
}

// Whether the wire log has `line` after some line's time.
bool Has(const std::string& log, const std::string& line) {
  return log.find(" " + line + "\n") != std::string::npos;
}

class WireSpeedTest : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), GATEWAYSIM_RUN_EXE);
    ChildOptions options;
    options.Set("TMPDIR", temporary.Path());
    return std::make_unique<ChildProcess>(arguments, options);
  }

  ScratchDir temporary;
  ScratchDir scratch;
};

// What the host is set to, and what it gets. The gateway is at 9600 8N1 with RTS/CTS, and
// reads only the first stop bit. At 115200 the query reaches it as one byte, 0xfe (worked out
// bit by bit in uart_model_test.cpp), so it never replies.
TEST_F(WireSpeedTest, AHostGetsTheReplyOnlyAtTheGatewaysSpeed) {
  struct Case {
    std::vector<std::string> options;
    std::string speed;
    std::string stopBits;
    bool exact;
    std::vector<std::string> said;  // wire-log lines there must be
  };
  const std::string reply = Hex(kFirstReply);
  for (const Case& c : {
           Case{{}, "9600", "1", true, {}},
           Case{{},
                "9600",
                "2",
                true,
                {"! > host set 9600 8N2, RTS/CTS: the gateway is at 9600 8N1, RTS/CTS"}},
           Case{{},
                "115200",
                "1",
                false,
                {"! > host set 115200 8N1, RTS/CTS: the gateway is at 9600 8N1, RTS/CTS",
                 "! > 5 bytes sent at 115200, read at 9600", "> fe"}},
           // Without the wire, a wrong speed goes unseen.
           Case{{"--no-pace"}, "115200", "1", true, {}},
       }) {
    const std::string wire = scratch / ("wire-" + c.speed + "-" + c.stopBits + ".log");
    const std::string capture = scratch / ("line-" + c.speed + "-" + c.stopBits + ".pcapng");
    const std::string events = scratch / ("events-" + c.speed + "-" + c.stopBits + ".jsonl");
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--wire", wire, "--pcap", capture, "--events", events, "--",
                                       SYSTEM_PYTHON, "-c", kTimedHost, "{}", c.speed, c.stopBits});
    auto run = Run(arguments);
    const std::string label = c.speed + " " + c.stopBits + (c.options.empty() ? "" : " --no-pace");
    ASSERT_EQ(ExitCode(*run), 0) << label << ": " << run->Err();
    const std::string out = run->Out();
    const std::string got = out.substr(0, out.find('\n'));
    if (c.exact) {
      EXPECT_EQ(got, reply) << label;
    } else {
      EXPECT_NE(got, reply) << label;
    }
    const std::string log = ReadFile(wire);
    for (const std::string& line : c.said) EXPECT_TRUE(Has(log, line)) << label << ": " << line;
    // The capture has it as a comment, in the wire log's words without the direction (a
    // pcapng comment is the text itself, as it is).
    if (!c.said.empty()) {
      EXPECT_NE(ReadFile(capture).find(c.said[0].substr(4)), std::string::npos) << label;
    }
    // And the event record an event of its own, with the host's speed.
    const std::string record = ReadFile(events);
    EXPECT_EQ(record.find("\"kind\":\"settings\"") != std::string::npos, !c.said.empty())
        << label << ": " << record;
    if (!c.said.empty()) {
      EXPECT_NE(record.find("\"speed\":" + c.speed + ","), std::string::npos) << label << record;
    }
    EXPECT_EQ(log.find(" ! > host set ") != std::string::npos, !c.said.empty()) << label;
  }
}

// At 9600 the reply comes at the wire's pace: the query's 5 frames (their last byte's stop bit
// read 4.95 ms after the write began), then the reply's 20 back to back, the last read 199.5
// bits, 20.78 ms, after the first began. The faults act on the bytes first and the wire then
// carries what they made: a delay's wait, and a split's 2 ms gaps, come before the wire's time;
// a byte of noise before each byte takes a frame of its own (40 frames, the last read at 399.5
// bits, 41.61 ms). Whatever else the machine runs, no byte comes sooner; it may only come later.
TEST_F(WireSpeedTest, TheReplyTakesTheWiresTime) {
  constexpr long long kQuery = 4948;
  struct Case {
    std::vector<std::string> fault;
    std::string count;
    long long leastMicros;
  };
  for (const Case& c : {
           Case{{}, "20", kQuery + 20781},
           Case{{"--fault", "<delay=50"}, "20", kQuery + 50000 + 20781},
           Case{{"--fault", "<split=5"}, "20", kQuery + 3 * 2000 + 20781},
           Case{{"--fault", "<noise=1"}, "40", kQuery + 41615},
       }) {
    std::vector<std::string> arguments = c.fault;
    arguments.insert(arguments.end(),
                     {"--", SYSTEM_PYTHON, "-c", kTimedHost, "{}", "9600", "1", c.count});
    auto run = Run(arguments);
    const std::string label = c.fault.empty() ? "no fault" : c.fault[1];
    ASSERT_EQ(ExitCode(*run), 0) << label << ": " << run->Err();
    std::istringstream out(run->Out());
    std::string got;
    long long micros = 0;
    std::getline(out, got);
    out >> micros;
    EXPECT_EQ(got.size(), std::stoul(c.count) * 3 - 1) << label << ": " << got;
    if (c.count == "20") {
      EXPECT_EQ(got, Hex(kFirstReply)) << label;
    }
    EXPECT_GE(micros, c.leastMicros) << label << ": " << run->Out();
  }
}

// A byte dropped on the way still took its frame on the wire: each byte that arrives comes when
// it would have with every byte before it sent, so the last one kept, byte K of the reply, is read
// (10 K + 9.5) bits after the reply's first frame began. Which bytes go is the seed's, read from
// the wire log's drop lines.
TEST_F(WireSpeedTest, ADroppedByteStillTakesItsFrame) {
  const std::string wire = scratch / "wire.log";
  auto run = Run({"--wire", wire, "--seed", "3", "--fault", "<drop=0.3", "--", SYSTEM_PYTHON, "-c",
                  kTimedHost, "{}", "9600", "1"});
  ASSERT_EQ(ExitCode(*run), 0) << run->Err();
  std::vector<bool> dropped(20, false);
  std::istringstream log(ReadFile(wire));
  for (std::string line; std::getline(log, line);) {
    unsigned byte = 0;
    if (std::sscanf(line.c_str(), "%*u ! < drop at sent byte %u:", &byte) == 1 && byte < 20) {
      dropped[byte] = true;
    }
  }
  Bytes kept;
  int last = -1;
  for (int i = 0; i < 20; ++i) {
    if (dropped[i]) continue;
    kept.push_back(kFirstReply[i]);
    last = i;
  }
  ASSERT_GT(last, 0);
  ASSERT_LT(kept.size(), 19U) << "the seed drops too little to tell";
  std::istringstream out(run->Out());
  std::string got;
  long long micros = 0;
  std::getline(out, got);
  out >> micros;
  EXPECT_EQ(got, Hex(kept));
  EXPECT_GE(micros, 4948 + (last * 10 * 1'000'000 + 9'500'000) / 9600) << run->Out();
}

}  // namespace
