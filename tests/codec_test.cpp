// The codec on bytes in memory: what the decoder wants, field by field; the units a stream
// divides into, however it is chunked; each unit in words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/packet_decoder.h"
#include "protocol/stream_decoder.h"
#include "tests/expected_trace.h"
#include "tests/golden_units.h"

namespace {

// Pulls whole packets from `stream` and notes each request's size.
std::vector<std::size_t> PulledSizes(const Bytes& stream, std::vector<Packet>& packets) {
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  // Hands over what is asked for, or what is left at the end of the stream; a short answer is
  // reported as a nonzero result, which stops the loop below.
  const auto source = [&](std::uint8_t* into, std::size_t count, std::size_t& got) {
    sizes.push_back(count);
    got = std::min(count, stream.size() - at);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), got, into);
    at += got;
    return std::int32_t{got == count ? 0 : 110};
  };
  PacketDecoder decoder;
  while (at < stream.size()) {
    const PullResult pulled = PullField(decoder, source);
    if (pulled.result != 0) break;
    // Copied out because the same decoder goes on to build the next packet.
    if (pulled.progress == DecodeProgress::PacketWhole) packets.push_back(decoder.packet);
  }
  return sizes;
}

TEST(PacketDecoder, WantsTheStartByteThenTwoOneOneThenLen) {
  std::vector<Packet> packets;
  // One stray byte, the 5-byte query, then the reply without its leading acknowledgement, 19
  // bytes. The stray byte costs one request of 1. The query takes 1, 2, 1, 1 and, with len 0, no
  // request for a payload. The reply takes the same four and then its 14 payload bytes.
  const Bytes stream = Joined({{0x13}, kQuery, Bytes(kFirstReply.begin() + 1, kFirstReply.end())});
  EXPECT_EQ(PulledSizes(stream, packets),
            (std::vector<std::size_t>{1, 1, 2, 1, 1, 1, 2, 1, 1, 14}));
  // Stops the test here on a wrong count, before the indexing below.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], kQuery);
  EXPECT_EQ(packets[1], Bytes(kFirstReply.begin() + 1, kFirstReply.end()));
}

TEST(PacketDecoder, ASourceThatFailsLeavesOnlyWhatArrived) {
  PacketDecoder decoder;
  const Bytes start = {0xA5, 0x34};
  // Two calls are told apart by whether the packet is still empty, so this relies on PullField
  // adding bytes only after the source returns. The first call delivers the start byte; the second
  // is asked for the 2 address bytes, delivers 0x34 and fails.
  const auto source = [&](std::uint8_t* into, std::size_t count, std::size_t& got) {
    got = decoder.packet.empty() ? 1 : count - 1;
    std::copy_n(start.begin() + static_cast<std::ptrdiff_t>(decoder.packet.size()), got, into);
    return std::int32_t{decoder.packet.empty() ? 0 : 110};
  };
  EXPECT_EQ(PullField(decoder, source).result, 0);
  const PullResult cut = PullField(decoder, source);
  EXPECT_EQ(cut.result, 110);
  EXPECT_EQ(cut.got, 1u);
  EXPECT_EQ(decoder.packet, (Bytes{0xA5, 0x34}));
  EXPECT_EQ(BytesWanted(decoder), 1u);  // the address's other byte, still
}

// Each unit of `stream` in words, with its offsets, the stream pushed in chunks of `chunk`.
std::vector<std::string> Described(const Bytes& stream, std::size_t chunk) {
  StreamDecoder decoder;
  std::vector<StreamUnit> units;
  // The chunk must not be 0, or the loop would never advance. Units collect in one vector across
  // the pushes, and the last chunk is cut to what remains.
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    PushBytes(decoder, std::span(stream).subspan(at, std::min(chunk, stream.size() - at)), units);
  }
  // Without this, a packet cut off or a run of outside bytes at the end of the stream would not be
  // reported.
  EndStream(decoder, units);
  std::vector<std::string> lines;
  for (const StreamUnit& unit : units) {
    lines.push_back(std::to_string(unit.begin) + "-" + std::to_string(unit.end) + " " +
                    DescribeUnit(unit));
  }
  return lines;
}

struct StreamCase {
  // Also becomes the test's name, so it must be unique and hold just letters and digits.
  const char* name;
  Bytes stream;
  std::vector<std::string> units;
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace; a failure
// then shows the case's name instead of its contents.
void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << c.name;
}

class StreamDecoderTest : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamDecoderTest, SaysEachUnitWhateverTheChunks) {
  // 1 splits every field, 2 and 7 cut at shifting places, and 4096 takes each stream in one push.
  // In QueryAndReply, chunks of 7 end the first push just after the reply's start byte.
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    EXPECT_EQ(Described(GetParam().stream, chunk), GetParam().units) << "chunks of " << chunk;
  }
}

// Offsets run from the first byte to one past the last: a packet starting at 2 with len 2 takes 5
// + 2 bytes and is 2-9. A data payload is a 2-byte mote id, low byte first (e7 03 is 999), then 3
// bytes a reading, so 14 bytes hold four readings and a len of 4 leaves 2 bytes that fit none. A
// 0x27 inside a payload is data, not an acknowledgement.
INSTANTIATE_TEST_SUITE_P(
    Units, StreamDecoderTest,
    testing::Values(
        StreamCase{"QueryAndReply",
                   Joined({kQuery, kFirstReply}),
                   {"0-5 query to 0x0000", "5-6 acknowledgement 0x27",
                    "6-25 data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, "
                    "channel 3 = 34, channel 4 = 67"}},
        StreamCase{"OutsideRunsEndWhereAUnitStarts",
                   {0x13, 0x0D, 0xA5, 0x00, 0x00, 0x70, 0x02, 0x01, 0x02, 0xFF},
                   {"0-2 2 bytes outside any packet: 13 0d", "2-9 query to 0x0000, 2 data bytes",
                    "9-10 1 byte outside any packet: ff"}},
        StreamCase{"OtherTypeAndLengths",
                   Joined({{0xA5, 0x34, 0x12, 0x41, 0x01, 0x27},
                           {0xA5, 0x00, 0x00, 0x00, 0x00},
                           {0xA5, 0x00, 0x00, 0x00, 0x02, 0xE7, 0x03},
                           {0xA5, 0x01, 0x00, 0x00, 0x04, 1, 2, 3, 4}}),
                   {"0-6 packet of type 0x41, address 0x1234, 1 data byte",
                    "6-11 data packet from 0x0000: no readings",
                    "11-18 data packet from 0x0000: mote 999, no readings",
                    "18-27 data packet from 0x0001: len 4 is not a mote id and whole readings "
                    "(2 + 3 bytes each)"}},
        StreamCase{
            "CutOffInThePayload",
            {0x27, 0xA5, 0x00, 0x00, 0x70, 0x03, 0x01},
            {"0-1 acknowledgement 0x27", "1-7 query to 0x0000 cut off after 1 of 3 data bytes"}},
        StreamCase{"CutOffInTheHeader",
                   {0xA5, 0x00, 0x00},
                   {"0-3 packet cut off after 3 of 5 header bytes: a5 00 00"}}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// The 300 bytes arrive in three pushes and must still come out as one unit. The expected text
// spells out 64, so it has to change together with OutsideBytesKept.
TEST(StreamDecoder, ALongRunOutsideKeepsItsFirstBytesAndCountsTheRest) {
  const Bytes noise(300, 0x13);
  std::string first = "13";
  for (std::size_t i = 1; i < OutsideBytesKept; ++i) first += " 13";
  EXPECT_EQ(
      Described(noise, 100),
      (std::vector<std::string>{"0-300 300 bytes outside any packet, the first 64: " + first}));
}

TEST(StreamDecoder, OffsetsGoOnAcrossAnEnd) {
  StreamDecoder decoder;
  std::vector<StreamUnit> units;
  PushBytes(decoder, Bytes{0xA5, 0x00}, units);
  // Ends the 2-byte fragment as its own unit. Were it still open, the query's first bytes would be
  // taken as the rest of its header.
  EndStream(decoder, units);
  PushBytes(decoder, kQuery, units);
  // No second EndStream is needed: with len 0 the query is whole at its fifth byte, and its
  // offsets, 2 to 7, count on from the fragment.
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(DescribeUnit(units[0]), "packet cut off after 2 of 5 header bytes: a5 00");
  EXPECT_EQ(units[1].begin, 2u);
  EXPECT_EQ(units[1].end, 7u);
  EXPECT_EQ(DescribeUnit(units[1]), "query to 0x0000");
}

// The wire log's words for each unit of the golden table, which the dissector's are read beside.
TEST(StreamDecoder, SaysEachGoldenUnitInItsWords) {
  std::string error;
  const std::vector<GoldenUnit> golden = ReadGoldenUnits(error);
  ASSERT_FALSE(golden.empty()) << error;
  for (const GoldenUnit& row : golden) {
    StreamUnit unit;
    ASSERT_TRUE(UnitOfBytes(row.bytes, unit)) << row.name << ": not one unit";
    EXPECT_EQ(DescribeUnit(unit), row.words) << row.name;
  }
}

}  // namespace
