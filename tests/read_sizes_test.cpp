// The reads the built gatewaysim makes, as strace sees them: one for each field of a packet, in
// order (the start byte, the address, the type, the length, the payload), and one for each
// byte that is not a start byte. Host software that writes a packet in pieces has always been
// met this way.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/unprivileged.h"

namespace {

// The sizes asked for by the reads that took bytes from the descriptor of the first read to
// take the byte 0x13.
std::vector<int> PortReadSizes(const std::string& strace) {
  static const std::regex kRead(R"re(read\((\d+), "(.*)"(?:\.\.\.)?, (\d+)\) += (\d+))re");
  std::vector<int> sizes;
  std::string port;
  std::istringstream lines(strace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch parts;
    if (!std::regex_search(line, parts, kRead)) continue;
    if (port.empty() && parts[2] == "\\23") port = parts[1];
    if (!port.empty() && parts[1] == port) sizes.push_back(std::stoi(parts[3]));
  }
  return sizes;
}

// The traced program is strace's child; ending it lets strace finish its log. False when it
// cannot be found, or strace does not end.
bool EndTraced(ChildProcess& tracer) {
  const std::string children = ReadFile("/proc/" + std::to_string(tracer.Pid()) + "/task/" +
                                        std::to_string(tracer.Pid()) + "/children");
  const pid_t sim = static_cast<pid_t>(std::atol(children.c_str()));
  if (sim <= 0) return false;
  kill(sim, SIGKILL);
  return tracer.WaitForExit(30s).has_value();
}

TEST(GatewaySimReads, OneForEachFieldInOrder) {
  ScratchDir scratch;
  const std::string log = scratch / "strace.log";
  PtyPair pty;
  ChildOptions options;
  options.Set("COM2", pty.SlavePath());
  ChildProcess tracer({"strace", "-o", log, "-e", "trace=read", GATEWAYSIM_EXE}, options);
  ASSERT_TRUE(pty.WaitForSettings(LineConfigured, 30s)) << tracer.Err();
  pty.Send(Joined({{0x13}, {0xA5, 0x34, 0x12, 0x41, 0x03, 0x01, 0x02, 0x03}, kQuery}));
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  const std::string trace = kCorruptLine + ReaderTrace(0x1234, 0x41, 3) + ReaderTrace(0, 0x70, 0) +
                            ReplyTrace(kFirstReply);
  EXPECT_TRUE(tracer.WaitForOut(trace)) << tracer.Out();
  ASSERT_TRUE(EndTraced(tracer));
  EXPECT_EQ(PortReadSizes(ReadFile(log)), (std::vector<int>{1, 1, 2, 1, 1, 3, 1, 2, 1, 1}))
      << ReadFile(log);
}

// What one packet costs in system calls, as strace counts them, when every byte of the stream
// waits before the first read: the reads of its fields and the trace's writes between them,
// and nothing else (no look at the line's settings before a read that finds bytes waiting).
int CallsAPacket(const std::string& strace, int packets) {
  static const std::regex kStartByte(R"re(^read\(\d+, "\\245", 1\) += 1)re");
  int calls = 0;
  int starts = 0;
  std::istringstream lines(strace);
  for (std::string line; std::getline(lines, line) && starts <= packets;) {
    if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) continue;
    if (std::regex_search(line, kStartByte)) ++starts;
    if (starts >= 1 && starts <= packets) ++calls;
  }
  return starts > packets ? calls / packets : -1;
}

struct PacketCase {
  int payload;  // bytes of payload: packets of 5, 19 and 260 bytes
  int calls;    // a read for each field, a write for each stretch of trace
};

TEST(GatewaySimReads, EightSystemCallsAPacketWithData) {
  for (const PacketCase& item : {PacketCase{0, 6}, PacketCase{14, 8}, PacketCase{255, 8}}) {
    SCOPED_TRACE("payload of " + std::to_string(item.payload));
    ScratchDir scratch;
    const std::string log = scratch / "strace.log";
    PtyPair pty;
    // All of it fits the line's buffer, and waits there before the program starts.
    const int packets = std::min(100, 3900 / (5 + item.payload));
    Bytes stream;
    for (int i = 0; i < packets; ++i) {
      const Bytes header = {0xA5, 0x34, 0x12, 0x41, static_cast<std::uint8_t>(item.payload)};
      stream.insert(stream.end(), header.begin(), header.end());
      stream.insert(stream.end(), static_cast<std::size_t>(item.payload), std::uint8_t{0x07});
    }
    stream.insert(stream.end(), kQuery.begin(), kQuery.end());
    pty.Send(stream);
    ASSERT_TRUE(pty.WaitForPending(static_cast<int>(stream.size())));
    ChildOptions options;
    options.Set("COM2", pty.SlavePath());
    options.stdoutPath = scratch / "trace.log";
    ChildProcess tracer({"strace", "-o", log, GATEWAYSIM_EXE}, options);
    EXPECT_EQ(pty.Receive(20, 60s), kFirstReply) << tracer.Err();
    ASSERT_TRUE(EndTraced(tracer));
    EXPECT_EQ(CallsAPacket(ReadFile(log), packets), item.calls) << ReadFile(log);
  }
}

}  // namespace
