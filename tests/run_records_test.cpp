// What gatewaysim-run's wire log says of the line: each direction's bytes in time order, each
// unit in words, all the host wrote before it left; and a log nobody reads never holds up the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>

#include "plumbing/unique_fd.h"
#include "tests/expected_trace.h"
#include "tests/run_harness.h"
#include "tests/wire_log_lines.h"

namespace {

// The wire log of one query and its reply, as a file and on standard error: each line well
// formed, the chunks in time order, what each direction carried, exactly (a chunk may split),
// and what each unit was.
TEST_F(RunTest, WireLogShowsTheQueryAndTheReply) {
  const std::string file = scratch / "wire.log";
  for (const std::string& target : {file, std::string("-")}) {
    auto run = Run({"--wire", target, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), kHostSaysFirstReply);
    const std::string log = target == "-" ? run->Err() : ReadFile(file);
    if (target != "-") {
      EXPECT_EQ(run->Err(), "");
    }
    static const std::regex kLine("([0-9]{10,}) ([<>])((?: [0-9a-f]{2})+)");
    static const std::regex kDecoded("([0-9]{10,}) = ([<>]) (.*)");
    std::map<std::string, std::string> carried;
    std::map<std::string, long long> lastChunk;
    std::vector<std::string> decoded;
    long long before = 0;
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      std::smatch parts;
      // A unit's line carries the time of the chunk of its direction that completed it.
      if (std::regex_match(line, parts, kDecoded)) {
        EXPECT_EQ(std::stoll(parts[1]), lastChunk[parts[2]]) << line;
        decoded.push_back(parts[2].str() + " " + parts[3].str());
        continue;
      }
      ASSERT_TRUE(std::regex_match(line, parts, kLine)) << target << ": '" << line << "'";
      const long long micros = std::stoll(parts[1]);
      EXPECT_GE(micros, before) << line;
      before = micros;
      lastChunk[parts[2]] = micros;
      carried[parts[2]] += parts[3];
    }
    EXPECT_GE(count, 2) << log;
    EXPECT_EQ(decoded, (std::vector<std::string>{
                           "> query to 0x0000", "< acknowledgement 0x27",
                           "< data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, "
                           "channel 3 = 34, channel 4 = 67"}))
        << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(carried[">"], " a5 00 00 70 00") << target;
    EXPECT_EQ(carried["<"], " 27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00")
        << target;
  }
}

// The decoded lines of a run whose host sends a byte of noise and a packet of another type
// before its query: each unit in words, in order, each direction on its own.
TEST_F(RunTest, WireLogSaysWhatEachUnitWas) {
  const std::string wire = scratch / "wire.log";
  const std::string host =
      "import serial, sys\n"
      "port = serial.Serial(sys.argv[1], 9600, rtscts=True, timeout=60)\n"
      "port.write(bytes([0x13, 0xa5, 0x34, 0x12, 0x41, 0x03, 1, 2, 3]))\n"
      "port.write(bytes([0xa5, 0, 0, 0x70, 0]))\n"
      "print(port.read(20).hex(' '))\n";
  auto run = Run({"--wire", wire, "--", SYSTEM_PYTHON, "-c", host, "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), HexOf(kFirstReply) + "\n");
  std::vector<std::string> decoded[2];
  for (const std::string& line : UntimedLines(ReadFile(wire))) {
    if (line.rfind("= ", 0) == 0) decoded[line[2] == '<'].push_back(line.substr(4));
  }
  EXPECT_EQ(decoded[0], (std::vector<std::string>{
                            "1 byte outside any packet: 13",
                            "packet of type 0x41, address 0x1234, 3 data bytes",
                            "query to 0x0000",
                        }));
  EXPECT_EQ(decoded[1], (std::vector<std::string>{
                            "acknowledgement 0x27",
                            "data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, "
                            "channel 3 = 34, channel 4 = 67",
                        }));
}

// A host that writes and leaves at once, faster than the wire carries its bytes: what it wrote
// is still sent, and recorded, as a port's close sends what was written to it. Two hundred
// writes of a byte take the wire 208 ms; the host is gone long before.
TEST_F(RunTest, WhatTheHostWroteBeforeItLeftIsStillSent) {
  const std::string file = scratch / "wire.log";
  auto run =
      Run({"--wire", file, "--", "sh", "-c",
           "i=0; while [ $i -lt 200 ]; do printf A; i=$((i + 1)); done > \"$1\"", "sh", "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  static const std::regex kHostChunk("[0-9]{10,} >((?: [0-9a-f]{2})+)");
  std::string sent;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    std::smatch parts;
    if (std::regex_match(line, parts, kHostChunk)) sent += parts[1];
  }
  std::string all;
  for (int i = 0; i < 200; ++i) all += " 41";
  EXPECT_EQ(sent, all) << ReadFile(file);
}

// A wire log that nobody reads (a fifo whose reader is asleep) never holds up the line: 4 MB
// pass, far more than the fifo takes, and the run ends in good time, saying what the log's
// reader did not take.
TEST_F(RunTest, WireLogNobodyReadsDoesNotHoldUpTheLine) {
  const std::string wire = scratch / "wire";
  const std::string counted = scratch / "counted";
  ASSERT_EQ(mkfifo(wire.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(counted.c_str(), 0600), 0);
  const UniqueFd reader(open(wire.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  // The simulator sets its line up as gatewaysim does, counts what the host sends and says it
  // through a fifo that the command reads.
  const std::string simulator = SimulatorScript(
      "stty -F \"$COM2\" raw -echo crtscts || exit 1\n"
      "n=$(head -c 4000000 \"$COM2\" | wc -c)\necho \"$n\" > '" +
      counted + "'\nexec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  // The relay itself, at its own pace: 4 MB would take the wire more than an hour.
  auto run = Run({"--no-pace", "--wire", wire, "--simulator", simulator, "--", "sh", "-c",
                  "head -c 4000000 /dev/zero > \"$1\" && cat \"$2\"", "sh", "{}", counted});
  EXPECT_EQ(ExitCode(*run, 30s), 0) << run->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(run->Out(), "4000000\n");
  EXPECT_TRUE(std::regex_match(
      run->Err(), std::regex("gatewaysim-run: the wire log " + wire +
                             " is not complete: its reader did not take the last [0-9]+ bytes "
                             "in [0-9]+ units within 1 s of the end\n")))
      << run->Err();
  // What did go into the log is well formed.
  char first[64] = {};
  ASSERT_GT(read(reader.Get(), first, sizeof first - 1), 0);
  EXPECT_TRUE(std::regex_search(first, std::regex("^[0-9]{10} > 00 00 00"))) << first;
}

}  // namespace
