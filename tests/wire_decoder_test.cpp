// The wire log's decoded lines, from chunks handed over in memory as the log's writer hands
// them: each unit's line after the chunk that completed it, with that chunk's time.
#include "tools/gatewaysim-run/wire_decoder.h"

#include <gtest/gtest.h>

#include "tests/expected_trace.h"

namespace {

// Lines are appended to `text`, so one string gathers the whole log across calls.
void Chunk(WireDecoder& decoder, std::int64_t micros, char direction, const Bytes& bytes,
           std::string& text) {
  AppendDecodedLines(decoder, micros, direction, bytes.data(), bytes.size(), text);
}

TEST(WireDecoder, SaysEachUnitAfterTheChunkThatCompletesIt) {
  WireDecoder decoder;
  std::string text;
  // 0x13 lies before the start byte 0xA5 and gets its line at 12254. The header still lacks its
  // type and length, so the query is dated 12256, when 0x70 and 0x00 arrive.
  Chunk(decoder, 12254, '>', {0x13, 0xA5, 0x00, 0x00}, text);
  Chunk(decoder, 12256, '>', {0x70, 0x00}, text);
  // The cut falls inside the data packet: 12 bytes are the acknowledgement, the 5-byte header and
  // 6 of 14 data bytes. The remaining 8 complete it at 12445.
  Chunk(decoder, 12444, '<', Bytes(kFirstReply.begin(), kFirstReply.begin() + 12), text);
  Chunk(decoder, 12445, '<', Bytes(kFirstReply.begin() + 12, kFirstReply.end()), text);
  Chunk(decoder, 13001, '>', {0x0D}, text);
  AppendEndLines(decoder, text);
  EXPECT_EQ(text,
            "0000012254 = > 1 byte outside any packet: 13\n"
            "0000012256 = > query to 0x0000\n"
            "0000012444 = < acknowledgement 0x27\n"
            "0000012445 = < data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, "
            "channel 3 = 34, channel 4 = 67\n"
            "0000013001 = > 1 byte outside any packet: 0d\n");
}

TEST(WireDecoder, StartsAfreshAfterAGap) {
  WireDecoder decoder;
  std::string text;
  // Length 0x0E announces 14 data bytes and only 0x29 follows, so nothing is complete and no line
  // is due yet.
  Chunk(decoder, 100, '<', {0xA5, 0x00, 0x00, 0x00, 0x0E, 0x29}, text);
  EXPECT_EQ(text, "");
  // The gap call carries no time of its own; its three lines bear that of the last chunk, 100, and
  // both directions start afresh.
  AppendGapLines(decoder, text);
  // Had the unfinished packet survived the gap, 0x27 would count as its second data byte instead
  // of an acknowledgement.
  Chunk(decoder, 200, '<', {0x27}, text);
  EXPECT_EQ(text,
            "0000000100 = < data packet from 0x0000 cut off after 1 of 14 data bytes\n"
            "0000000100 = > chunks not logged: decoding starts afresh\n"
            "0000000100 = < chunks not logged: decoding starts afresh\n"
            "0000000200 = < acknowledgement 0x27\n");
}

}  // namespace
