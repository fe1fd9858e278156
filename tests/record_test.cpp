// The records gatewaysim-run keeps of the line (--wire, --pcap, --events), run as a user runs
// it: each says what went on the line as it was, in time order, and none holds up the line or
// the run's end, whatever its reader does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/pty_pair.h"
#include "tests/unprivileged.h"

namespace {

class RecordTest : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), GATEWAYSIM_RUN_EXE);
    return std::make_unique<ChildProcess>(arguments,
                                          ChildOptions().Set("TMPDIR", temporary.Path()));
  }

  // A simulator of the test's own: a shell script `body`.
  std::string SimulatorScript(const std::string& body) {
    const std::string path = scratch / "simulator.sh";
    std::ofstream(path) << "#!/bin/sh\nstty -F \"$COM2\" raw -echo crtscts || exit 1\n"
                        << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  ScratchDir scratch;
  ScratchDir temporary;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first reply, as a shell's printf writes it.
const char* const kReplyPrintf =
    "printf '\\047\\245\\000\\000\\000\\016\\051\\000\\001\\105\\000\\002\\000\\000\\003\\042"
    "\\000\\004\\103\\000' > \"$COM2\"\n";

// A hang-up ten bytes into the reply, and the line back: the reply's first ten bytes are a
// packet cut off there, not the start of one that the next reply's bytes finish (which would
// describe a packet nobody sent). The simulator answers each query with the first reply; the
// host asks again once the line is back.
TEST_F(RecordTest, UnitsUnderWayAtAHangUpEndThere) {
  const std::string simulator = SimulatorScript(
      std::string("head -c 5 \"$COM2\" > /dev/null\n") + kReplyPrintf +
      "head -c 5 \"$COM2\" > /dev/null\n" + kReplyPrintf + "exec sleep 600");
  const std::string host =
      "import os, sys, time, tty\n"
      "query = bytes([0xa5, 0, 0, 0x70, 0])\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "tty.setraw(fd)\n"
      "os.write(fd, query)\n"
      "got = b''\n"
      "try:\n"
      "    while True:\n"
      "        chunk = os.read(fd, 64)\n"
      "        if not chunk:\n"
      "            break\n"
      "        got += chunk\n"
      "except OSError:\n"
      "    pass\n"
      "os.close(fd)\n"
      "print(got.hex(' '))\n"
      "end = time.monotonic() + 10\n"
      "while True:\n"
      "    fd = -1\n"
      "    try:\n"
      "        fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "        tty.setraw(fd)\n"
      "        os.write(fd, query)\n"
      "        got = b''\n"
      "        while len(got) < 20:\n"
      "            chunk = os.read(fd, 64)\n"
      "            if not chunk:\n"
      "                break\n"
      "            got += chunk\n"
      "        if len(got) == 20:\n"
      "            break\n"
      "    except OSError:\n"
      "        if time.monotonic() > end:\n"
      "            raise\n"
      "        time.sleep(0.01)\n"
      "    finally:\n"
      "        if fd >= 0:\n"
      "            os.close(fd)\n"
      "print(got.hex(' '))\n";
  const std::string wire = scratch / "wire.log";
  const std::string events = scratch / "events.jsonl";
  const std::string link = scratch / "ttyGATEWAY";
  auto run = Run({"--wire", wire, "--events", events, "--simulator", simulator, "--fault",
                  "<hangup=10:200", "--link", link, "--", SYSTEM_PYTHON, "-c", host, link});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(),
            "27 a5 00 00 00 0e 29 00 01 45\n"
            "27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00\n");
  const std::string mote41 =
      "data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, channel 3 = 34, "
      "channel 4 = 67";
  struct Case {
    std::string record;
    std::regex unit;  // a unit of the gateway's: what the record says of it
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {wire,
       std::regex("^[0-9]{10} = < (.*)$"),
       {"acknowledgement 0x27", "data packet from 0x0000 cut off after 4 of 14 data bytes",
        "acknowledgement 0x27", mote41}},
      {events,
       std::regex(R"re(^\{"t":[0-9]+,"kind":"(ack|data)","dir":"<",(?:.*?("cut":\{[^}]*\}|"moteid":[0-9]+))?.*$)re"),
       {"ack", "data \"cut\":{\"after\":4,\"of\":14}", "ack", "data \"moteid\":41"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> units;
    const std::string text = ReadFile(c.record);
    for (const std::string& line : Lines(text)) {
      std::smatch parts;
      if (!std::regex_match(line, parts, c.unit)) continue;
      units.push_back(parts[2].matched ? parts[1].str() + " " + parts[2].str() : parts[1].str());
    }
    EXPECT_EQ(units, c.expected) << text;
  }
}

// Both ways busy at once, with the fault layer on (a fault that never fires): every record's
// times never go back, line after line, whichever direction's thread handed it over.
TEST_F(RecordTest, TimesNeverGoBackWithFaults) {
  const std::string simulator = SimulatorScript("exec cat < \"$COM2\" > \"$COM2\"");
  const std::string host =
      "import os, sys, threading, tty\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "tty.setraw(fd)\n"
      "total = 1500000\n"
      "def send():\n"
      "    block = bytes(range(256)) * 16\n"
      "    sent = 0\n"
      "    while sent < total:\n"
      "        sent += os.write(fd, block[:min(len(block), total - sent)])\n"
      "sender = threading.Thread(target=send)\n"
      "sender.start()\n"
      "got = 0\n"
      "while got < total:\n"
      "    got += len(os.read(fd, 65536))\n"
      "sender.join()\n"
      "print(got)\n";
  const std::string wire = scratch / "wire.log";
  const std::string events = scratch / "events.jsonl";
  auto run = Run({"--wire", wire, "--events", events, "--simulator", simulator, "--fault",
                  "drop=0", "--", SYSTEM_PYTHON, "-c", host, "{}"});
  EXPECT_EQ(ExitCode(*run, 120s), 0) << run->Err();
  EXPECT_EQ(run->Out(), "1500000\n");
  struct Case {
    std::string record;
    std::regex time;
  };
  const Case cases[] = {
      {wire, std::regex("^([0-9]{10,}) .*")},
      {events, std::regex(R"(^\{"t":([0-9]+),.*)")},
  };
  for (const Case& c : cases) {
    long long before = -1;
    std::size_t lines = 0;
    std::size_t backwards = 0;
    std::ifstream in(c.record);
    for (std::string line; std::getline(in, line); ++lines) {
      std::smatch time;
      ASSERT_TRUE(std::regex_match(line, time, c.time)) << c.record << ": " << line;
      const long long micros = std::stoll(time[1]);
      backwards += micros < before;
      before = std::max(before, micros);
    }
    EXPECT_GT(lines, 2U) << c.record;
    EXPECT_EQ(backwards, 0U) << c.record;
  }
}

// A record on a terminal whose reader has stopped reading: the line goes on, and at the end
// what is held gets a second, then is given up and said; the run ends with the command's status.
TEST_F(RecordTest, RecordNobodyReadsDoesNotHoldTheRunsEnd) {
  // Acknowledgements: a unit each, far more than a terminal holds in every record's form.
  const std::string simulator =
      SimulatorScript("head -c 300000 \"$COM2\" > /dev/null\nexec sleep 600");
  const std::string host = "head -c 300000 /dev/zero | tr '\\000' '\\047' > \"$1\"";
  for (const std::string option : {"--wire", "--pcap", "--events"}) {
    const PtyPair terminal;  // its master is never read
    const auto start = std::chrono::steady_clock::now();
    auto run = Run({option, terminal.SlavePath(), "--simulator", simulator, "--", "sh", "-c", host,
                    "sh", "{}"});
    EXPECT_EQ(ExitCode(*run, 60s), 0) << option << ": " << run->Err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << option;
    EXPECT_TRUE(std::regex_match(
        run->Err(), std::regex("gatewaysim-run: the [a-z ]+ " + terminal.SlavePath() +
                               " is not complete: its reader did not take the last [0-9]+ bytes "
                               "in [0-9]+ units within 1 s of the end\n")))
        << option << ": " << run->Err();
  }
}

}  // namespace
