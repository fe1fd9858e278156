#include <gtest/gtest.h>

#include <vector>

#include "protocol/data_payload.h"
#include "protocol/packet.h"
#include "protocol/packet_builder.h"
#include "tests/expected_trace.h"

namespace {

std::string DumpLine(const Bytes& bytes) {
  std::string line;
  for (const auto byte : bytes) {
    // Any byte gives six characters and the terminating null, so 8 is enough.
    char item[8];
    std::snprintf(item, sizeof item, "0x%02x, ", byte);
    line += item;
  }
  return line + "\n";
}

struct BuilderCase {
  const char* name;
  std::uint8_t packettype;
  std::uint16_t address;
  std::uint16_t moteid;
  std::vector<Reading> readings;
  Bytes expected;
};

// Shown in test names and failures by its name, not as raw bytes.
void PrintTo(const BuilderCase& c, std::ostream* out) {
  *out << c.name;
}

class BuildDataPacketTest : public testing::TestWithParam<BuilderCase> {};

TEST_P(BuildDataPacketTest, LaysOutAndDumpsTheBytes) {
  const BuilderCase& c = GetParam();
  // Starts at a value no case expects, so a builder that leaves the length unset is caught.
  std::uint8_t totalLength = 0xEE;
  const auto packet = BuildDataPacket(c.packettype, c.address, c.moteid, totalLength, c.readings);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, c.expected);
  EXPECT_EQ(totalLength, c.expected.size());
  EXPECT_EQ(FormatPacketDump(*packet), DumpLine(c.expected));
}

// A packet is five header bytes (start, address low byte first, type, payload length), then the
// mote id and three bytes for each reading. In ValueOver255IsLittleEndian the length is 2 + 3 = 5,
// and 300, which is 0x012C, goes out as 2C 01.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BuildDataPacketTest,
    testing::Values(
        // Without readings the mote id is not sent at all.
        BuilderCase{"NoReadings", 0x00, 0x1234, 41, {}, {0xA5, 0x34, 0x12, 0x00, 0x00}},
        BuilderCase{"TheReplysPacket",
                    DataPacketType,
                    0x0000,
                    41,
                    {{1, 69}, {2, 0}, {3, 34}, {4, 67}},
                    Bytes(kFirstReply.begin() + 1, kFirstReply.end())},
        BuilderCase{"ValueOver255IsLittleEndian",
                    0x00,
                    0x0000,
                    0x0201,
                    {{7, 300}},
                    {0xA5, 0x00, 0x00, 0x00, 0x05, 0x01, 0x02, 0x07, 0x2C, 0x01}},
        // Channel keeps its low 8 bits, value its low 16.
        BuilderCase{
            "OnlyLowBitsKept",
            0x42,
            0xFFFF,
            999,
            {{0x1FF, 0x12345}, {-1, -1}},
            {0xA5, 0xFF, 0xFF, 0x42, 0x08, 0xE7, 0x03, 0xFF, 0x45, 0x23, 0xFF, 0xFF, 0xFF}}),
    [](const testing::TestParamInfo<BuilderCase>& info) { return info.param.name; });

// 82 readings make a payload of 2 + 82 * 3 = 248 bytes, and 253 with the header.
TEST(BuildDataPacket, EightyTwoReadingsFillTheLengthByte) {
  std::vector<Reading> readings;
  for (int i = 0; i < 82; ++i) readings.push_back({i, 1000 + i});
  std::uint8_t totalLength = 0;
  const auto packet = BuildDataPacket(0x00, 0, 7, totalLength, readings);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(totalLength, 253);
  ASSERT_EQ(packet->size(), 253u);
  EXPECT_EQ((*packet)[4], 248);
  // The last reading sits in the last three bytes: channel 81, value 1081 (0x0439).
  EXPECT_EQ(Bytes(packet->end() - 3, packet->end()), (Bytes{81, 0x39, 0x04}));
  EXPECT_EQ(FormatPacketDump(*packet), DumpLine(*packet));
}

// One reading more would make 5 + 2 + 83 * 3 = 256 bytes, which a one-byte total cannot hold. The
// refusal also sets the total to 0, over the 0xEE put there.
TEST(BuildDataPacket, RefusesMoreReadingsThanTheLengthByteHolds) {
  const std::vector<Reading> readings(83, Reading{1, 1});
  std::uint8_t totalLength = 0xEE;
  const auto packet = BuildDataPacket(0x00, 0, 7, totalLength, readings);
  EXPECT_FALSE(packet.has_value());
  EXPECT_EQ(totalLength, 0);
}

TEST(FormatPacketHeader, FiveLabelledLines) {
  EXPECT_EQ(FormatPacketHeader(PacketHeader{0xA5, 0x1234, 0x70, 255}),
            "Header:\n"
            "  startbyte  = 0xa5\n"
            "  address    = 0x1234\n"
            "  packettype = 0x70\n"
            "  len        = 255\n");
}

TEST(PacketHeader, DecodesAndEncodesLittleEndian) {
  const Bytes wire = {0xA5, 0x34, 0x12, 0x70, 0x09};
  const PacketHeader header = DecodeHeader(wire);
  EXPECT_EQ(header.startbyte, 0xA5);
  EXPECT_EQ(header.address, 0x1234);
  EXPECT_EQ(header.packettype, 0x70);
  EXPECT_EQ(header.len, 9);
  Bytes again(5);
  EncodeHeader(header, again);
  EXPECT_EQ(again, wire);
}

// The one rule for a data payload's length, whatever a reader asks beyond it: a mote id with
// no reading, and more readings than a built packet may hold, are lengths still.
TEST(DataPayloadLength, IsNothingOrAMoteIdAndWholeReadings) {
  struct Case {
    std::size_t len;
    bool payload;
    std::size_t readings;
  };
  for (const Case& c : {Case{0, true, 0}, Case{1, false, 0}, Case{2, true, 0}, Case{3, false, 0},
                        Case{4, false, 0}, Case{5, true, 1}, Case{8, true, 2}, Case{248, true, 82},
                        Case{251, true, 83}, Case{254, true, 84}, Case{255, false, 84}}) {
    EXPECT_EQ(IsDataPayloadLength(c.len), c.payload) << c.len;
    EXPECT_EQ(ReadingsIn(c.len), c.readings) << c.len;
    EXPECT_EQ(DataLengthProblem(c.len),
              c.payload ? ""
                        : "len " + std::to_string(c.len) +
                              " is not a mote id and whole readings (2 + 3 bytes each)")
        << c.len;
    const std::vector<std::uint8_t> payload(c.len, 0x01);
    EXPECT_EQ(DecodeDataPayload(payload).has_value(), c.payload) << c.len;
  }
}

}  // namespace
