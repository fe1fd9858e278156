// The capture's blocks, byte for byte; the dissector on captures written with them from known
// frames; and the captures of real runs of gatewaysim-run --pcap: all read by Debian's tshark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/golden_units.h"
#include "tests/tshark.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"
#include "tools/gatewaysim-run/records/pcapng_blocks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kNewYear = 1767225600000000;

const Bytes kQuery = {0xa5, 0x00, 0x00, 0x70, 0x00};
const Bytes kAck = {0x27};
const Bytes kFirstReply = {0xa5, 0x00, 0x00, 0x00, 0x0e, 0x29, 0x00, 0x01, 0x45, 0x00,
                           0x02, 0x00, 0x00, 0x03, 0x22, 0x00, 0x04, 0x43, 0x00};
// The reply as the Info column says it: the short form of the wire log's words.
const std::string kReplyInfo = "Data from 0x0000: mote 41 [69, 0, 34, 67]";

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
  EXPECT_EQ(out.size(), UpperPduFrameSize("gatewaysim", frame));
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
      "3\tgatewaysim\t" +
          kReplyInfo + "\t0xa5\t0x0000\t0x00\t14\t" +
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

// The dissector's tree of each frame, as -O gatewaysim prints it, in the golden table's form:
// the items under the top line split by "; ", an item's own in braces (an expert info's are
// left out: they repeat it).
std::vector<std::string> TreesOf(const std::string& shown) {
  std::vector<std::string> trees;
  bool inTree = false;
  bool keepOwn = false;
  bool openOwn = false;
  const auto closeOwn = [&] {
    if (openOwn) trees.back() += "}";
    openOwn = false;
  };
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("gatewaysim gateway protocol")) {
      if (inTree) closeOwn();
      trees.emplace_back();
      inTree = true;
    } else if (inTree && line.starts_with("        ")) {
      if (!keepOwn) continue;
      trees.back() += openOwn ? "; " : " {";
      trees.back() += line.substr(8);
      openOwn = true;
    } else if (inTree && line.starts_with("    ")) {
      closeOwn();
      if (!trees.back().empty()) trees.back() += "; ";
      trees.back() += line.substr(4);
      keepOwn = line[4] != '[';
    } else if (inTree) {
      closeOwn();
      inTree = false;
    }
  }
  if (inTree) closeOwn();
  return trees;
}

// The top line of each frame's tree, as -O gatewaysim prints it.
std::vector<std::string> TopLinesOf(const std::string& shown) {
  std::vector<std::string> tops;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("gatewaysim gateway protocol")) tops.push_back(line);
  }
  return tops;
}

// Every unit of the golden table, framed as a capture frames it: the Info text (the short form)
// and the tree (its top line in the wire log's words) the table gives it, never a Lua error.
TEST_F(DissectorTest, SaysEachGoldenUnitAsTheTableDoes) {
  std::string error;
  const std::vector<GoldenUnit> golden = ReadGoldenUnits(error);
  ASSERT_FALSE(golden.empty()) << error;
  std::vector<StreamUnit> units(golden.size());
  std::vector<std::string> infos;
  std::vector<std::string> trees;
  std::vector<std::string> tops;
  for (std::size_t i = 0; i < golden.size(); ++i) {
    ASSERT_TRUE(UnitOfBytes(golden[i].bytes, units[i])) << golden[i].name;
    CaptureFrame frame;
    frame.micros = kNewYear;
    frame.bytes = UnitBytes(units[i]);
    frame.onLine = units[i].end - units[i].begin;
    AppendUpperPduFrame(file, "gatewaysim", frame);
    infos.push_back(golden[i].info);
    trees.push_back(golden[i].tree);
    // Wireshark keeps a label's first 239 bytes (a long run's words are more).
    tops.push_back(("gatewaysim gateway protocol: " + golden[i].words).substr(0, 239));
  }
  std::string shownInfos;
  for (const std::string& info : infos) shownInfos += info + "\n";
  EXPECT_EQ(Fields({"_ws.col.Info"}), shownInfos);
  const TsharkRun run =
      Tshark({"-r", scratch / "known.pcapng", "-O", "gatewaysim"}, scratch.Path());
  EXPECT_EQ(run.out.find("Lua Error"), std::string::npos) << run.out;
  EXPECT_EQ(TreesOf(run.out), trees);
  EXPECT_EQ(TopLinesOf(run.out), tops);
}

// Each reading's subtree is a field of its own: tshark's JSON has the protocol's key once, and
// with --no-duplicate-keys the readings as one array under theirs.
TEST_F(DissectorTest, JsonHasEachReadingUnderAKeyOfItsOwn) {
  Add(kNewYear, kIn, kFirstReply);
  const std::string path = Write();
  const auto count = [](const std::string& text, const std::string& key) {
    std::size_t found = 0;
    for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += key.size()) {
      ++found;
    }
    return found;
  };
  struct Case {
    std::vector<std::string> options;
    std::size_t readingKeys;
  };
  for (const Case& c : {Case{{}, 4}, Case{{"--no-duplicate-keys"}, 1}}) {
    std::vector<std::string> args = {"-r", path, "-T", "json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const TsharkRun run = Tshark(args, scratch.Path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(count(run.out, "\"gatewaysim\": {"), 1u) << run.out;
    EXPECT_EQ(count(run.out, "\"gatewaysim.channel_reading\": "), c.readingKeys) << run.out;
  }
  const TsharkRun run = Tshark({"-r", path, "-T", "json", "--no-duplicate-keys"}, scratch.Path());
  EXPECT_NE(run.out.find("          \"gatewaysim.moteid\": \"41\",\n"
                         "          \"gatewaysim.channel_reading\": [\n"
                         "            {\n"
                         "              \"gatewaysim.channel\": \"1\",\n"
                         "              \"gatewaysim.reading\": \"69\"\n"
                         "            },\n"
                         "            {\n"
                         "              \"gatewaysim.channel\": \"2\",\n"
                         "              \"gatewaysim.reading\": \"0\"\n"
                         "            },\n"
                         "            {\n"
                         "              \"gatewaysim.channel\": \"3\",\n"
                         "              \"gatewaysim.reading\": \"34\"\n"
                         "            },\n"
                         "            {\n"
                         "              \"gatewaysim.channel\": \"4\",\n"
                         "              \"gatewaysim.reading\": \"67\"\n"
                         "            }\n"
                         "          ]\n"),
            std::string::npos)
      << run.out;
}

// A fault's comment on its frame; a frame with no bytes says its comments; a drop count.
TEST_F(DissectorTest, CommentsAndDropsAreTheFrames) {
  Add(kNewYear, kIn, kFirstReply, {"flip at sent byte 1: a5 -> a7"}, 2);
  Add(kNewYear + 5, kIn, {}, {"hangup at sent byte 19: the line stays down"});
  EXPECT_EQ(Fields({"frame.comment", "frame.drop_count", "frame.len", "_ws.col.Info"}),
            "flip at sent byte 1: a5 -> a7\t2\t39\t" + kReplyInfo + "\n" +
                "hangup at sent byte 19: the line stays down\t\t20\thangup at sent byte 19: the "
                "line stays down\n");
  EXPECT_EQ(Fields({"frame.number"}, "frame.comment contains \"flip\""), "1\n");
}

// A second copy of the dissector (a package's and a clone's) is no Lua error: the first one
// loaded decodes, and the second says it is not used.
TEST_F(DissectorTest, SecondCopySaysItIsNotUsed) {
  const std::string copy = scratch / "copy.lua";
  std::ifstream source(GATEWAYSIM_LUA, std::ios::binary);
  std::ofstream(copy, std::ios::binary) << source.rdbuf();
  Add(kNewYear, kOut, kQuery);
  const TsharkRun run =
      Tshark({"-X", "lua_script:" + copy, "-r", Write(), "-T", "fields", "-e", "_ws.col.Info"},
             scratch.Path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Query to 0x0000\n");
  EXPECT_EQ(run.err, "tshark: gatewaysim.lua: " + copy +
                         " is not used: another copy of the dissector is loaded already\n");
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
  EXPECT_EQ(run.out, kReplyInfo + "\n") << run.err;
}

}  // namespace

// gatewaysim-run --pcap as a user runs it, its capture read by tshark.
class RunCaptureTest : public testing::Test {
 protected:
  void SetUp() override { chmod(scratch.Path().c_str(), 0777); }

  std::unique_ptr<ChildProcess> Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), GATEWAYSIM_RUN_EXE);
    return std::make_unique<ChildProcess>(arguments,
                                          ChildOptions().Set("TMPDIR", temporary.Path()));
  }

  // The run to its end: its exit code.
  int RunToEnd(const std::vector<std::string>& arguments, std::string* err = nullptr) {
    auto run = Run(arguments);
    run->ReadUntilClosed(120s);
    if (err != nullptr) *err = run->Err();
    return ExitCode(*run, 10s);
  }

  std::string Fields(const std::vector<std::string>& fields, const std::string& filter = "") {
    return TsharkFields(capture, fields, scratch.Path(), filter);
  }

  ScratchDir scratch;
  ScratchDir temporary;
  const std::string capture = scratch / "line.pcapng";
};

// Whether any process has `path` open.
bool OpenedByAnyone(const std::string& path) {
  std::error_code ignored;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(fd.path(), unreadable) == path) return true;
    }
  }
  return false;
}

const std::string kReplyFrames =
    "0\tQuery to 0x0000\n"
    "1\tAcknowledgement\n"
    "1\t" +
    kReplyInfo + "\n";

// A query and its reply, with the direction of each frame in the host's view; the interface
// names the line; the filter for one mote finds the reply.
TEST_F(RunCaptureTest, CaptureHoldsTheQueryAndItsReply) {
  ASSERT_EQ(RunToEnd({"--pcap", capture, "--", GATEWAYPEER_EXE, "{}"}), 0);
  EXPECT_EQ(Fields({"frame.p2p_dir", "_ws.col.Info"}), kReplyFrames);
  EXPECT_EQ(Fields({"gatewaysim.reading"}, "gatewaysim.moteid == 41"), "69,0,34,67\n");
  const std::string interface =
      Fields({"frame.interface_name", "frame.interface_description"}, "frame.number == 1");
  EXPECT_TRUE(
      std::regex_match(interface, std::regex("(/dev/pts/[0-9]+)\tgatewaysim-run's line: the host's "
                                             "end \\1, gatewaysim's end /dev/pts/[0-9]+\n")))
      << interface;

  // Behind --link, the interface is the link's, and its description says the device too.
  const std::string link = scratch / "ttyGATEWAY";
  ASSERT_EQ(RunToEnd({"--pcap", capture, "--link", link, "--", GATEWAYPEER_EXE, link}), 0);
  const std::string linked =
      Fields({"frame.interface_name", "frame.interface_description"}, "frame.number == 1");
  EXPECT_TRUE(std::regex_match(
      linked, std::regex(link + "\t" + "gatewaysim-run's line: the host's end " + link +
                         " \\(/dev/pts/[0-9]+\\), gatewaysim's end /dev/pts/[0-9]+\n")))
      << linked;
}

// Ten replies from a simulator with a short pause: each query and reply, the tenth reply's
// fields as written down independently of the program, and each reply's time after its query.
TEST_F(RunCaptureTest, CaptureOfManyReplies) {
  ASSERT_EQ(RunToEnd({"--pcap", capture, "--simulator", SHORT_PAUSE_EXE, "--", GATEWAYPEER_EXE,
                      "--queries", "10", "{}"}),
            0);
  EXPECT_EQ(Fields({"frame.number"}, "gatewaysim.type == 0x70"),
            "1\n4\n7\n10\n13\n16\n19\n22\n25\n28\n");
  EXPECT_EQ(Fields({"frame.number"}, "gatewaysim.ack == 0x27"),
            "2\n5\n8\n11\n14\n17\n20\n23\n26\n29\n");
  EXPECT_EQ(Fields({"gatewaysim.moteid", "gatewaysim.reading"}, "frame.number == 30"),
            "664\t68,53,11,41\n");
  const std::string deltas =
      Fields({"frame.time_delta_displayed"}, "gatewaysim.type == 0x70 || gatewaysim.moteid");
  std::istringstream lines(deltas);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    if (count % 2 == 1) {
      EXPECT_LT(std::stod(line), 1.0) << deltas;
    }
  }
  EXPECT_EQ(count, 20) << deltas;
}

// A seeded flip of byte 1 of the gateway's bytes (its start byte): the comment, in the wire
// log's words, is on the frame that carries it, which is no packet any more.
TEST_F(RunCaptureTest, SeededFaultIsACommentOnItsFrame) {
  const std::string wire = scratch / "wire.log";
  // At once: the peer gives up on the reply at its bad header, and a reply still on the wire
  // then would be cut off wherever it was.
  RunToEnd({"--no-pace", "--pcap", capture, "--wire", wire, "--seed", "851", "--fault",
            "<flip=0.05", "--", GATEWAYPEER_EXE, "--timeout", "1", "{}"});
  EXPECT_EQ(Fields({"frame.p2p_dir", "_ws.col.Info", "frame.comment"}),
            "0\tQuery to 0x0000\t\n"
            "1\tAcknowledgement\t\n"
            "1\t19 bytes outside any packet\tflip at sent byte 1: a5 -> a7\n");
  EXPECT_NE(ReadFile(wire).find(" ! < flip at sent byte 1: a5 -> a7\n"), std::string::npos)
      << ReadFile(wire);
  EXPECT_EQ(Fields({"frame.number"}, "frame.comment contains \"flip\""), "3\n");
}

// Bytes the host sends before its query are a frame of their own.
TEST_F(RunCaptureTest, BytesOutsideAnyPacketAreAFrame) {
  ASSERT_EQ(RunToEnd({"--pcap", capture, "--", "sh", "-c",
                      "printf '\\023\\024\\025' > \"$GATEWAYSIM_DEVICE\" && exec \"$0\" "
                      "\"$GATEWAYSIM_DEVICE\"",
                      GATEWAYPEER_EXE}),
            0);
  EXPECT_EQ(Fields({"frame.p2p_dir", "_ws.col.Info", "gatewaysim.outside"}),
            "0\t3 bytes outside any packet\t131415\n"
            "0\tQuery to 0x0000\t\n"
            "1\tAcknowledgement\t\n"
            "1\t" +
                kReplyInfo + "\t\n");
}

// A hang-up after ten of the gateway's bytes: the reply is cut off there, and the hang-up is a
// frame of no bytes of its own.
TEST_F(RunCaptureTest, HangUpIsAFrameOfItsOwn) {
  RunToEnd(
      {"--pcap", capture, "--fault", "<hangup=10", "--", GATEWAYPEER_EXE, "--timeout", "1", "{}"});
  EXPECT_EQ(
      Fields({"frame.p2p_dir", "frame.len", "_ws.col.Info", "frame.comment"}),
      "0\t25\tQuery to 0x0000\t\n"
      "1\t21\tAcknowledgement\t\n"
      "1\t29\tData from 0x0000 cut off after 4 of 14 data bytes\t\n"
      "1\t20\thangup at sent byte 10: the line stays down\thangup at sent byte 10: the line stays "
      "down\n");
}

// A seeded drop of the reply's last byte: no later frame carries the fault, so it is a frame of
// no bytes of its own at the end, after the reply cut off there.
TEST_F(RunCaptureTest, DroppedLastByteIsAFrameOfItsOwn) {
  RunToEnd({"--pcap", capture, "--seed", "22", "--fault", "<drop=0.05", "--", GATEWAYPEER_EXE,
            "--timeout", "1", "{}"});
  EXPECT_EQ(Fields({"frame.p2p_dir", "frame.len", "_ws.col.Info", "frame.comment"}),
            "0\t25\tQuery to 0x0000\t\n"
            "1\t21\tAcknowledgement\t\n"
            "1\t38\tData from 0x0000 cut off after 13 of 14 data bytes\t\n"
            "1\t20\tdrop at sent byte 19: 00\tdrop at sent byte 19: 00\n");
}

// A capture is read while the run goes on: by tshark from a FIFO, live, and from a file.
TEST_F(RunCaptureTest, CaptureIsReadWhileTheRunGoesOn) {
  const std::string fifo = scratch / "live";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string go = scratch / "go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  ChildProcess tshark({TSHARK_EXE, "-X", "lua_script:" GATEWAYSIM_LUA, "-l", "-i", fifo, "-T",
                       "fields", "-e", "frame.p2p_dir", "-e", "_ws.col.Info"},
                      ChildOptions().Set("HOME", scratch.Path()).Set("TZ", "UTC"));
  ASSERT_TRUE(WaitUntil([&] { return OpenedByAnyone(fifo); }, 30s, 10ms)) << tshark.Err();
  const std::string file = scratch / "file.pcapng";
  for (const std::string& target : {fifo, file}) {
    auto run = Run({"--pcap", target, "--", "sh", "-c",
                    "\"$0\" \"$GATEWAYSIM_DEVICE\" && read x < \"$1\"", GATEWAYPEER_EXE, go});
    if (target == fifo) {
      EXPECT_TRUE(tshark.WaitForOut(kReplyFrames, 30s)) << tshark.Out() << tshark.Err();
    } else {
      EXPECT_TRUE(WaitUntil(
          [&] {
            return Tshark({"-r", file, "-T", "fields", "-e", "frame.p2p_dir", "-e", "_ws.col.Info"},
                          scratch.Path())
                       .out == kReplyFrames;
          },
          30s, 10ms));
    }
    int fd = -1;
    ASSERT_TRUE(
        WaitUntil([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s));
    EXPECT_EQ(write(fd, "\n", 1), 1);
    close(fd);
    EXPECT_EQ(ExitCode(*run, 30s), 0) << run->Err();
  }
  // The FIFO's end ends tshark's capture too.
  EXPECT_EQ(ExitCode(tshark, 30s), 0) << tshark.Err();
}

// As for --wire: a FIFO nobody reads, or a device that cannot be written, is refused at once
// rather than waited on, and a capture that fails once the run has begun (its reader leaves) is
// said and fails the run, whatever the command did.
TEST_F(RunCaptureTest, CaptureThatCannotBeWrittenFailsTheRun) {
  const std::string fifo = scratch / "unread";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string err;
  EXPECT_EQ(RunToEnd({"--pcap", fifo, "--", "true"}, &err), 125);
  EXPECT_EQ(err,
            "gatewaysim-run: " + fifo + " is a FIFO that nobody reads: start its reader first\n");
  EXPECT_EQ(RunToEnd({"--pcap", "/dev/full", "--", "true"}, &err), 125);
  EXPECT_EQ(err, "gatewaysim-run: cannot write the capture /dev/full: No space left on device\n");
  // The reader takes the header, then leaves before the command's query.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string go = scratch / "go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  auto run =
      Run({"--pcap", fifo, "--", "sh", "-c", "read x < " + go + "; exec " GATEWAYPEER_EXE " {}"});
  int fd = -1;
  ASSERT_TRUE(WaitUntil([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s));
  close(reader);
  EXPECT_EQ(write(fd, "\n", 1), 1);
  close(fd);
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_NE(run->Err().find("gatewaysim-run: cannot write the capture " + fifo +
                            ": Broken pipe; the line's frames from here on are not in it\n"),
            std::string::npos)
      << run->Err();
}

// The interface statistics block that ends a capture: the frames it saw and those dropped.
struct Statistics {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
};

std::uint64_t Load64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

Statistics LastStatistics(const std::string& capture) {
  // Type, length, interface, time; start and end times; then the counts, each an option.
  constexpr std::size_t kSize = 76;
  Statistics statistics;
  if (capture.size() < kSize || capture[capture.size() - kSize] != 5) return statistics;
  const std::size_t block = capture.size() - kSize;
  statistics.received = Load64(capture, block + 48);
  statistics.dropped = Load64(capture, block + 60);
  return statistics;
}

// A capture whose reader sleeps never holds up the line: half a million acknowledgements pass,
// twenty times the frames the bound holds. Those dropped are counted by the next frame that goes
// out (once the reader reads again, a query sent until one gets through is such a frame), and
// by the statistics at the end.
TEST_F(RunCaptureTest, CaptureNobodyReadsDoesNotHoldUpTheLine) {
  const std::string fifo = scratch / "slow";
  const std::string go = scratch / "go";
  for (const std::string& path : {fifo, go}) ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The simulator counts what the host sends and says it in a file, once whole.
  const std::string counted = scratch / "counted";
  const std::string simulator = scratch / "simulator.sh";
  std::ofstream(simulator) << "#!/bin/sh\nstty -F \"$COM2\" raw -echo crtscts || exit 1\n"
                              "head -c 500000 \"$COM2\" | wc -c > '"
                           << counted << ".new' && mv '" << counted << ".new' '" << counted
                           << "'\nexec sleep 600\n";
  chmod(simulator.c_str(), 0755);
  // The host sends the acknowledgements, then passes on what the test writes to `go`. The
  // records are made off the line, in order: once the event record (a file, which never falls
  // behind) has the last acknowledgement, so has the capture been handed every frame.
  const std::string events = scratch / "events.jsonl";
  const auto start = std::chrono::steady_clock::now();
  // The relay itself, at its own pace: half a megabyte would take the wire nine minutes.
  auto run = Run({"--no-pace", "--pcap", fifo, "--events", events, "--simulator", simulator, "--",
                  "sh", "-c",
                  "head -c 500000 /dev/zero | tr '\\000' '\\047' > \"$1\" && "
                  "exec cat \"$2\" > \"$1\"",
                  "sh", "{}", go});
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(counted) == "500000\n"; }, 30s, 5ms)) << run->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  const auto lastAcknowledgementRecorded = [&events] {
    std::ifstream in(events, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (size < 128) return false;
    std::string tail(128, '\0');
    in.seekg(size - 128);
    in.read(tail.data(), 128);
    return tail.find("\"at\":499999,") != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(lastAcknowledgementRecorded, 30s, 5ms));

  std::mutex mutex;
  std::string captured;
  std::thread drain([&] {
    std::vector<char> block(1 << 16);
    for (;;) {
      pollfd ready{reader, POLLIN, 0};
      if (poll(&ready, 1, 30000) <= 0) return;
      const ssize_t got = read(reader, block.data(), block.size());
      if (got == 0) return;
      if (got < 0) continue;
      const std::lock_guard lock(mutex);
      captured.append(block.data(), static_cast<std::size_t>(got));
    }
  });
  // Queries, one at a time, until one gets through now that the capture is read again.
  int host = -1;
  EXPECT_TRUE(
      WaitUntil([&] { return (host = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s));
  const std::string queryFrame = std::string("gatewaysim\0\0\0\0\0\0\xa5\0\0\x70\0", 21);
  bool through = false;
  for (int tries = 0; host >= 0 && tries < 20 && !through; ++tries) {
    EXPECT_EQ(write(host, "\xa5\0\0\x70\0", 5), 5);
    through = WaitUntil(
        [&] {
          const std::lock_guard lock(mutex);
          return captured.find(queryFrame) != std::string::npos;
        },
        2s, 5ms);
  }
  EXPECT_TRUE(through);
  if (host >= 0) close(host);
  EXPECT_EQ(ExitCode(*run, 30s), 0) << run->Err();
  drain.join();
  close(reader);
  EXPECT_EQ(run->Err(), "");

  const std::string file = scratch / "drained.pcapng";
  std::ofstream(file, std::ios::binary) << captured;
  chmod(file.c_str(), 0644);
  const Statistics statistics = LastStatistics(captured);
  EXPECT_GT(statistics.dropped, 0U);
  // A query got through after the last acknowledgement: no frame is dropped after it, and
  // the frames that went out count every one dropped before them.
  std::istringstream drops(
      TsharkFields(file, {"frame.drop_count"}, scratch.Path(), "frame.drop_count > 0"));
  std::uint64_t countedDrops = 0;
  for (std::string line; std::getline(drops, line);) countedDrops += std::stoull(line);
  EXPECT_EQ(countedDrops, statistics.dropped);
  // Every frame made is written or dropped.
  const std::string frames = TsharkFields(file, {"frame.number"}, scratch.Path(), "");
  const auto written = static_cast<std::uint64_t>(std::count(frames.begin(), frames.end(), '\n'));
  EXPECT_EQ(written + statistics.dropped, statistics.received);
  EXPECT_GE(statistics.received, 500001U);
}
