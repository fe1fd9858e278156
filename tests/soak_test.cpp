// A long mixed stream through the real gatewaysim: every packet must be read, in order, with
// its header as sent, and every noise byte must give exactly one corrupt-packet line.
#include <gtest/gtest.h>

#include <thread>

#include "tests/expected_trace.h"
#include "tests/launch.h"
#include "tests/packet_stream.h"

namespace {

constexpr int kPackets = 30000;

TEST(Soak, EveryPacketAndNoiseByteIsAccountedForInOrder) {
  PtyPair pty;
  auto sim = LaunchGatewaySim(pty.SlavePath());
  ASSERT_TRUE(pty.WaitForSettings(LineConfigured, 30s)) << sim->Err();

  // Every type but a query (which would pause), every length from 0 to 255 in turn, noise
  // (never the start byte) between them.
  PacketStream packets(20261221);
  const StreamShape shape{.noiseOneIn = 3, .lengthsInTurn = true};
  Bytes stream;
  while (packets.Packets() < kPackets) {
    const Bytes item = packets.Next(shape);
    stream.insert(stream.end(), item.begin(), item.end());
  }
  // One query at the end: nothing before it was answered, so it gets the run's first reply.
  stream.insert(stream.end(), kQuery.begin(), kQuery.end());
  ExpectedGateway gateway;
  gateway.Feed(stream);
  const std::string& expected = gateway.Trace();
  ASSERT_EQ(gateway.Replies(), kFirstReply);
  ASSERT_TRUE(expected.ends_with(ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply)));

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
              kPackets, packets.NoiseBytes(), stream.size(), took.count());
}

}  // namespace
