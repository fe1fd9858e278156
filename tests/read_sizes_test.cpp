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
  // The traced program is strace's child; ending it lets strace finish its log.
  const std::string children = ReadFile("/proc/" + std::to_string(tracer.Pid()) + "/task/" +
                                        std::to_string(tracer.Pid()) + "/children");
  const pid_t sim = static_cast<pid_t>(std::atol(children.c_str()));
  ASSERT_GT(sim, 0);
  kill(sim, SIGKILL);
  ASSERT_TRUE(tracer.WaitForExit(30s).has_value());
  EXPECT_EQ(PortReadSizes(ReadFile(log)), (std::vector<int>{1, 1, 2, 1, 1, 3, 1, 2, 1, 1}))
      << ReadFile(log);
}

}  // namespace
