// A long mixed stream through the real gatewaysim: every packet must be read, in order, with
// its header as sent, and every noise byte must give exactly one corrupt-packet line.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "protocol/packet.h"
#include "tests/expected_trace.h"
#include "tests/launch.h"

namespace {

constexpr int kPackets = 30000;

TEST(Soak, EveryPacketAndNoiseByteIsAccountedForInOrder) {
  PtyPair pty;
  auto sim = LaunchGatewaySim(pty.SlavePath());
  ASSERT_TRUE(pty.WaitForSettings(LineConfigured, 30s)) << sim->Err();

  std::mt19937 random(20261221);
  const auto draw = [&random](int below) {
    return static_cast<int>(std::uniform_int_distribution<int>(0, below - 1)(random));
  };
  Bytes stream;
  std::string expected;
  int noiseBytes = 0;
  for (int i = 0; i < kPackets; ++i) {
    for (int n = draw(3); n > 0; --n) {
      int noise = draw(255);
      if (noise >= PacketStartByte) ++noise;  // anything but the start byte
      stream.push_back(static_cast<std::uint8_t>(noise));
      expected += kCorruptLine;
      ++noiseBytes;
    }
    // Every type but a query (which would pause), every length from 0 to 255 in turn.
    int type = draw(255);
    if (type >= 0x70) ++type;
    const int len = i % 256;
    const int address = draw(65536);
    stream.insert(stream.end(), {PacketStartByte, static_cast<std::uint8_t>(address & 0xFF),
                                 static_cast<std::uint8_t>(address >> 8),
                                 static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(len)});
    for (int b = 0; b < len; ++b) stream.push_back(static_cast<std::uint8_t>(draw(256)));
    expected += ReaderTrace(static_cast<unsigned>(address), static_cast<unsigned>(type),
                            static_cast<unsigned>(len));
  }
  // One query at the end: nothing before it was answered, so it gets the run's first reply.
  stream.insert(stream.end(), kQuery.begin(), kQuery.end());
  expected += ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);

  const auto started = std::chrono::steady_clock::now();
  std::thread peer([&] { pty.Send(stream); });
  const bool complete = sim->WaitForOutSize(expected.size(), 300s);
  peer.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(complete) << "only " << sim->Out().size() << " of " << expected.size();
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  // Compared whole, so a lost, repeated or reordered packet shows as the first difference.
  ASSERT_EQ(sim->Out().size(), expected.size());
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), sim->Out().begin());
  EXPECT_TRUE(mismatch.first == expected.end())
      << "first difference at byte " << (mismatch.first - expected.begin()) << ": expected \""
      << expected.substr(static_cast<std::size_t>(mismatch.first - expected.begin()), 80) << "\"";
  EXPECT_EQ(sim->Err(), "");
  std::printf("soak: %d packets and %d noise bytes (%zu bytes) read and traced in %.2f s\n",
              kPackets, noiseBytes, stream.size(), took.count());
}

}  // namespace
