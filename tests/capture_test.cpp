// The capture's blocks, byte for byte, and the dissector on captures written with them from
// known frames, read by Debian's tshark.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tshark.h"
#include "tests/unprivileged.h"
#include "tools/gatewaysim-run/pcapng_blocks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kNewYear = 1767225600000000;

const Bytes kQuery = {0xa5, 0x00, 0x00, 0x70, 0x00};
const Bytes kAck = {0x27};
const Bytes kFirstReply = {0xa5, 0x00, 0x00, 0x00, 0x0e, 0x29, 0x00, 0x01, 0x45, 0x00,
                           0x02, 0x00, 0x00, 0x03, 0x22, 0x00, 0x04, 0x43, 0x00};

TEST(PcapngBlocks, SectionHeaderSaysItsByteOrderAndAnUnknownLength) {
  Bytes out;
  AppendSectionHeader(out, "ab");
  const Bytes expected = {0x0a, 0x0d, 0x0d, 0x0a, 0x28, 0x00, 0x00, 0x00,  // type, length
                          0x4d, 0x3c, 0x2b, 0x1a, 0x01, 0x00, 0x00, 0x00,  // magic, 1.0
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // length unknown
                          0x04, 0x00, 0x02, 0x00, 'a',  'b',  0x00, 0x00,  // shb_userappl
                          0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00};
  EXPECT_EQ(out, expected);
}

TEST(PcapngBlocks, InterfaceIsUpperPduWithItsNameAndDescription) {
  Bytes out;
  AppendInterfaceDescription(out, "tty", "line");
  const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,  // type, length
                          0xfc, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 252, no snaplen
                          0x02, 0x00, 0x03, 0x00, 't',  't',  'y',  0x00,  // if_name
                          0x03, 0x00, 0x04, 0x00, 'l',  'i',  'n',  'e',   // if_description
                          0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00};
  EXPECT_EQ(out, expected);
}

TEST(PcapngBlocks, FrameCarriesTheDissectorsNameItsDirectionDropsAndComments) {
  Bytes out;
  CaptureFrame frame;
  frame.micros = 0x100000002;
  frame.direction = FrameDirection::kOutbound;
  frame.dropped = 3;
  frame.comments = {"flip"};
  frame.bytes = kQuery;
  AppendUpperPduFrame(out, "gatewaysim", frame);
  const Bytes expected = {
      0x06, 0x00, 0x00, 0x00, 0x5c, 0x00, 0x00, 0x00,  // type, length
      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // interface 0, time's upper half
      0x02, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00,  // lower half, 25 bytes captured
      0x19, 0x00, 0x00, 0x00,                          // of 25
      0x00, 0x0c, 0x00, 0x0c, 'g',  'a',  't',  'e',   // the dissector's name, padded
      'w',  'a',  'y',  's',  'i',  'm',  0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00,                          // the tags' end
      0xa5, 0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00,  // the query, padded
      0x02, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00,  // outbound
      0x04, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00,  // 3 dropped
      0x00, 0x00, 0x00, 0x00,                          //
      0x01, 0x00, 0x04, 0x00, 'f',  'l',  'i',  'p',   // the comment
      0x00, 0x00, 0x00, 0x00, 0x5c, 0x00, 0x00, 0x00};
  EXPECT_EQ(out, expected);
}

class DissectorTest : public testing::Test {
 protected:
  void SetUp() override {
    chmod(scratch.Path().c_str(), 0777);
    AppendSectionHeader(file, "gatewaysim tests");
    AppendInterfaceDescription(file, "/dev/pts/9", "test line");
  }

  void Add(std::int64_t micros, FrameDirection direction, const Bytes& bytes,
           std::vector<std::string> comments = {}, std::uint64_t dropped = 0) {
    CaptureFrame frame;
    frame.micros = micros;
    frame.direction = direction;
    frame.bytes = bytes;
    frame.comments = std::move(comments);
    frame.dropped = dropped;
    AppendUpperPduFrame(file, "gatewaysim", frame);
  }

  std::string Write() {
    const std::string path = scratch / "known.pcapng";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    chmod(path.c_str(), 0644);
    return path;
  }

  std::string Fields(const std::vector<std::string>& fields, const std::string& filter = "") {
    return TsharkFields(Write(), fields, scratch.Path(), filter);
  }

  ScratchDir scratch;
  Bytes file;
};

constexpr auto kIn = FrameDirection::kInbound;
constexpr auto kOut = FrameDirection::kOutbound;

// A query, its acknowledgement and its reply: every field and the Info texts.
TEST_F(DissectorTest, QueryAndReplyDecodeToTheirFields) {
  Add(kNewYear, kOut, kQuery);
  Add(kNewYear + 2000, kIn, kAck);
  Add(kNewYear + 22000, kIn, kFirstReply);
  EXPECT_EQ(
      Fields({"frame.number", "_ws.col.Protocol", "_ws.col.Info", "gatewaysim.start",
              "gatewaysim.address", "gatewaysim.type", "gatewaysim.len", "gatewaysim.data",
              "gatewaysim.ack", "gatewaysim.moteid", "gatewaysim.channel", "gatewaysim.reading"}),
      "1\tgatewaysim\tQuery to 0x0000\t0xa5\t0x0000\t0x70\t0\t\t\t\t\t\n"
      "2\tgatewaysim\tAcknowledgement\t\t\t\t\t\t0x27\t\t\t\n"
      "3\tgatewaysim\tData from 0x0000: mote 41 [69, 0, 34, 67]\t0xa5\t0x0000\t0x00\t14\t"
      "2900014500020000032200044300\t\t41\t1,2,3,4\t69,0,34,67\n");
  EXPECT_EQ(Fields({"gatewaysim.reading"}, "gatewaysim.moteid == 41"), "69,0,34,67\n");
  // The time from the query to its reply.
  EXPECT_EQ(Fields({"frame.time_delta_displayed"}, "gatewaysim.type == 0x70 || gatewaysim.moteid"),
            "0.000000000\n0.022000000\n");
}

// What the frame's flags say, as Wireshark shows it: the host's bytes sent, the gateway's
// received.
TEST_F(DissectorTest, DirectionsAreTheHostsView) {
  Add(kNewYear, kOut, kQuery);
  Add(kNewYear + 1, kIn, kAck);
  EXPECT_EQ(Fields({"frame.packet_flags_direction", "frame.p2p_dir"}),
            "0x00000002\t0\n0x00000001\t1\n");
  EXPECT_EQ(Fields({"frame.number"}, "frame.p2p_dir == 1"), "2\n");
}

// Bytes outside any packet, other packet types, lengths that do not fit and packets cut off:
// Info texts and expert infos in the decoder's words, never a Lua error.
TEST_F(DissectorTest, WhatIsNoQueryNorReplyIsSaid) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x13, 0x14, 0x15}, "3 bytes outside any packet\t131415\t"},
      {{0xa5, 0x34, 0x12, 0x41, 0x01, 0x09},
       "Packet of type 0x41, address 0x1234, 1 data byte\t\t"},
      {{0xa5, 0x00, 0x00, 0x70, 0x02, 0x01, 0x02}, "Query to 0x0000, 2 data bytes\t\t"},
      {{0xa5, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03},
       "Data from 0x0000: len 3 is not a mote id and whole readings (2 + 3 bytes each)\t\t"
       "len 3 is not a mote id and whole readings (2 + 3 bytes each)"},
      {{0xa5, 0x00, 0x00, 0x00, 0x00}, "Data from 0x0000: no readings\t\t"},
      {{0xa5, 0x00, 0x00, 0x00, 0x02, 0x29, 0x00}, "Data from 0x0000: mote 41, no readings\t\t"},
      {{0xa5, 0x00, 0x00, 0x70, 0x04, 0x01},
       "Query to 0x0000 cut off after 1 of 4 data bytes\t\tcut off after 1 of 4 data bytes"},
      {{0xa5, 0x00},
       "Packet cut off after 2 of 5 header bytes\t\tpacket cut off after 2 of 5 header bytes"},
  };
  std::string expected;
  for (const auto& [bytes, line] : cases) {
    Add(kNewYear, kOut, bytes);
    expected += line + "\n";
  }
  // A long run keeps its first bytes; Info counts those on the line.
  CaptureFrame longRun;
  longRun.micros = kNewYear;
  const Bytes first = {0x13, 0x14};
  longRun.bytes = first;
  longRun.onLine = 300;
  AppendUpperPduFrame(file, "gatewaysim", longRun);
  expected += "300 bytes outside any packet\t1314\t\n";
  EXPECT_EQ(Fields({"_ws.col.Info", "gatewaysim.outside", "_ws.expert.message"}), expected);
  const TsharkRun run = Tshark({"-r", scratch / "known.pcapng", "-V"}, scratch.Path());
  EXPECT_EQ(run.out.find("Lua Error"), std::string::npos) << run.out;
}

// A fault's comment on its frame; a frame with no bytes says its comments; a drop count.
TEST_F(DissectorTest, CommentsAndDropsAreTheFrames) {
  Add(kNewYear, kIn, kFirstReply, {"flip at byte 1: a5 -> a7"}, 2);
  Add(kNewYear + 5, kIn, {}, {"hangup at byte 19: the line stays down"});
  EXPECT_EQ(
      Fields({"frame.comment", "frame.drop_count", "frame.len", "_ws.col.Info"}),
      "flip at byte 1: a5 -> a7\t2\t39\tData from 0x0000: mote 41 [69, 0, 34, 67]\n"
      "hangup at byte 19: the line stays down\t\t20\thangup at byte 19: the line stays down\n");
  EXPECT_EQ(Fields({"frame.number"}, "frame.comment contains \"flip\""), "1\n");
}

// Lua as an ordinary user loads the same way as root (Debian's init.lua runs user scripts for
// root too; this holds the other side).
TEST_F(DissectorTest, DecodesAsNobodyToo) {
  const std::string dissector = scratch / "gatewaysim.lua";
  std::ifstream source(GATEWAYSIM_LUA, std::ios::binary);
  std::ofstream(dissector, std::ios::binary) << source.rdbuf();
  chmod(dissector.c_str(), 0644);
  Add(kNewYear, kIn, kFirstReply);
  const TsharkRun run = Tshark({"-r", Write(), "-T", "fields", "-e", "_ws.col.Info"},
                               scratch.Path(), true, dissector);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Data from 0x0000: mote 41 [69, 0, 34, 67]\n") << run.err;
}

}  // namespace
