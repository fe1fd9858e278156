// The packet reader over a real pseudo-terminal pair.
#include "simulator/packet_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/expected_trace.h"
#include "tests/port_on_pty.h"
#include "tests/trace_capture.h"

namespace {

class ReadPacketTest : public PortOnPtyTest {
 protected:
  // Reads one packet and returns what it printed.
  std::string Read(std::optional<Packet>& packet) {
    TraceCapture trace;
    packet = ReadPacket(port);
    return trace.Take();
  }
};

TEST_F(ReadPacketTest, NoiseCostsOneByteEachThenThePacketIsRead) {
  // The first two reads take 0x00 and 0x11, one each, without a packet or a trace; the third finds
  // A5 00 00 70 00, which is address 0, type 0x70, len 0.
  pty.Send({0x00, 0x11, 0xA5, 0x00, 0x00, 0x70, 0x00});
  std::optional<Packet> packet;
  EXPECT_EQ(Read(packet), "");
  EXPECT_FALSE(packet.has_value());
  EXPECT_EQ(Read(packet), "");
  EXPECT_FALSE(packet.has_value());
  EXPECT_EQ(Read(packet), ReaderTrace(0x0000, 0x70, 0));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, kQuery);
}

Bytes PacketOf(std::uint8_t type, std::uint16_t address, std::size_t len) {
  // The address goes low byte first: 0x1234 is sent as 34 12.
  Bytes packet = {0xA5, static_cast<std::uint8_t>(address & 0xFF),
                  static_cast<std::uint8_t>(address >> 8), type, static_cast<std::uint8_t>(len)};
  // The payload's first byte is 0xA5 itself, so a reader that looked for a new start byte inside a
  // payload would lose the packet.
  for (std::size_t i = 0; i < len; ++i) packet.push_back(static_cast<std::uint8_t>(0xA5 ^ i));
  return packet;
}

class ReadPacketLengthTest : public ReadPacketTest,
                             public testing::WithParamInterface<std::size_t> {};

TEST_P(ReadPacketLengthTest, ReadsHeaderAndWholePayload) {
  const Bytes sent = PacketOf(0x41, 0x1234, GetParam());
  pty.Send(sent);
  std::optional<Packet> packet;
  EXPECT_EQ(Read(packet), ReaderTrace(0x1234, 0x41, static_cast<unsigned>(GetParam())));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, sent);
  EXPECT_EQ(packet->size(), GetParam() + 5);
}

// From no payload at all to 255, the most a one-byte len can say, which makes a packet of 260
// bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, ReadPacketLengthTest, testing::Values(0u, 1u, 14u, 255u));

TEST_F(ReadPacketTest, WaitsForAPacketTricklingInByteByByte) {
  const Bytes sent = PacketOf(0x00, 0xBEEF, 20);
  std::thread peer([&] {
    for (const std::uint8_t byte : sent) {
      pty.Send({byte});
      std::this_thread::sleep_for(2ms);
    }
  });
  std::optional<Packet> packet;
  const std::string trace = Read(packet);
  // Joined before the assertions: ASSERT_TRUE returns on failure, and destroying a thread that is
  // still joinable ends the whole program.
  peer.join();
  EXPECT_EQ(trace, ReaderTrace(0xBEEF, 0x00, 20));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, sent);
}

TEST_F(ReadPacketTest, StartByteInsideNoiseTakesTheNextFourBytesAsHeader) {
  // 0x13 is dropped alone. The next A5 starts the packet and the second A5 is its low address
  // byte: A5 70 gives 0x70A5, then type 0x02, len 1 and payload AA.
  pty.Send({0x13, 0xA5, 0xA5, 0x70, 0x02, 0x01, 0xAA});
  std::optional<Packet> packet;
  EXPECT_EQ(Read(packet), "");
  EXPECT_EQ(Read(packet), ReaderTrace(0x70A5, 0x02, 1));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, (Bytes{0xA5, 0xA5, 0x70, 0x02, 0x01, 0xAA}));
}

TEST(ReadPacketClosed, ReturnsNoPacketAtOnce) {
  // Never opened, so a read has no line to wait on.
  CSerial port;
  TraceCapture trace;
  EXPECT_FALSE(ReadPacket(port).has_value());
  EXPECT_FALSE(ReadPacket(port).has_value());
  EXPECT_EQ(trace.Take(), "");
}

}  // namespace
