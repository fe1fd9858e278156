// The capture's form of the line's faults and events (--pcap): which frame each fault is a
// comment on, and which are frames of their own, from units and notes handed over in memory as
// the recorder hands them; then through the recorder itself, which decides the unit that
// carries each fault's byte. Each frame read back field by field, one byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/capture_frames.h"
#include "tests/expected_trace.h"
#include "tests/stream_units.h"
#include "tools/gatewaysim-run/records/record_sinks.h"
#include "tools/gatewaysim-run/records/recorder.h"

namespace {

// 2026-01-01 00:00:00 UTC, the run's start in the cases that hand units over themselves.
constexpr std::int64_t kOrigin = 1767225600000000;
constexpr std::uint32_t kInbound = 1;   // the gateway's bytes to the host
constexpr std::uint32_t kOutbound = 2;  // the host's bytes to the gateway

using Frame = CaptureFrameRead;

LineNote Note(NoteKind kind, Direction direction, std::uint64_t sent, std::int64_t first = 0,
              std::int64_t second = 0, std::uint32_t intoNext = 0) {
  return {kind, direction, sent, first, second, intoNext};
}

// A frame's fields in one line, so that a difference reads at a glance; its time only when
// `timed`.
std::string Described(const Frame& frame, bool timed) {
  std::string text = timed ? "at " + std::to_string(frame.micros) + ", " : "";
  text += "flags " + std::to_string(frame.flags) + ", dropped " + std::to_string(frame.dropped) +
          ", for " + frame.dissector + ", " + std::to_string(frame.onLine) + " on the line:";
  char pair[4];
  for (const std::uint8_t byte : frame.bytes) {
    std::snprintf(pair, sizeof pair, " %02x", byte);
    text += pair;
  }
  for (const std::string& comment : frame.comments) text += " | " + comment;
  return text;
}

std::vector<std::string> Described(const std::vector<Frame>& frames, bool timed) {
  std::vector<std::string> lines;
  for (const Frame& frame : frames) lines.push_back(Described(frame, timed));
  return lines;
}

// Each frame's fields as expected; its time too when `timed`.
void ExpectFrames(const std::vector<Frame>& got, const std::vector<Frame>& expected,
                  const std::string& what, bool timed = true) {
  EXPECT_EQ(Described(got, timed), Described(expected, timed)) << what;
}

const Bytes kAck(kFirstReply.begin(), kFirstReply.begin() + 1);
const Bytes kReplyPacket(kFirstReply.begin() + 1, kFirstReply.end());

// A frame as the cases expect it: at kOrigin + `micros`, nothing dropped.
Frame At(std::int64_t micros, std::uint32_t flags, Bytes bytes, std::vector<std::string> comments,
         std::uint64_t dropped = 0) {
  const std::uint64_t onLine = bytes.size();
  return {kOrigin + micros,   flags, dropped, "gatewaysim", std::move(bytes), onLine,
          std::move(comments)};
}

}  // namespace

namespace {

using Render = std::function<void(RecordSink& sink, std::string& out)>;

// The unit `unit` of `direction`, complete 1000 µs into the run, with `notes` on its bytes.
Render UnitWith(const StreamUnit& unit, Direction direction, std::vector<LineNote> notes,
                std::uint64_t notKept = 0) {
  return [unit, direction, notes, notKept](RecordSink& sink, std::string& out) {
    std::vector<PendingNote> pending;
    for (const LineNote& note : notes) pending.push_back({unit.begin, 500, note});
    const RecordedUnit recorded{direction, 1000, unit.begin, &unit, pending, notKept};
    RenderUnit(sink, kOrigin, recorded, out);
  };
}

Render NoteAlone(const LineNote& note) {
  return [note](RecordSink& sink, std::string& out) { RenderNote(sink, kOrigin, 700, note, out); };
}

struct SinkCase {
  std::string what;
  Render render;
  std::vector<Frame> frames;
};

TEST(CaptureForm, EachFaultOnTheFrameThatCarriesItsByteOrAFrameOfItsOwn) {
  const std::vector<StreamUnit> reply = Units(kFirstReply);
  const std::vector<StreamUnit> query = Units(kQuery);
  const std::vector<StreamUnit> outside = Units(Bytes(300, 0x13));
  const Direction toHost = Direction::kToHost;
  const Direction toGateway = Direction::kToGateway;
  const std::vector<std::string> none;
  const SinkCase cases[] = {
      {"a unit without faults", UnitWith(reply[0], toHost, {}), {At(1000, kInbound, kAck, none)}},
      {"a fault on a byte, on the frame of its unit",
       UnitWith(reply[1], toHost, {Note(NoteKind::kFlip, toHost, 4, 0x0e, 0x0f)}),
       {At(1000, kInbound, kReplyPacket, {"flip at sent byte 4: 0e -> 0f"})}},
      {"the faults of one unit, in the order of their bytes",
       UnitWith(reply[1], toHost,
                {Note(NoteKind::kNoise, toHost, 3, 0x63), Note(NoteKind::kDrop, toHost, 7, 0x01),
                 Note(NoteKind::kSplit, toHost, 9), Note(NoteKind::kDelay, toHost, 9, 5),
                 Note(NoteKind::kStall, toHost, 12, 100)}),
       {At(1000, kInbound, kReplyPacket,
           {"noise at sent byte 3: 63", "drop at sent byte 7: 01", "split at sent byte 9",
            "delay at sent byte 9: 5 ms", "stall at sent byte 12: 100 ms"})}},
      {"the host's bytes, outbound",
       UnitWith(query[0], toGateway, {Note(NoteKind::kSplit, toGateway, 2)}),
       {At(1000, kOutbound, kQuery, {"split at sent byte 2"})}},
      {"the host's settings, on the unit that follows them",
       UnitWith(query[0], toGateway,
                {Note(NoteKind::kSettings, toGateway, 0, PackSettings(115200, 1, true),
                      PackSettings(9600, 1, true))}),
       {At(1000, kOutbound, kQuery,
           {"host set 115200 8N1, RTS/CTS: the gateway is at 9600 8N1, RTS/CTS"})}},
      {"faults beyond those kept, counted on the unit",
       UnitWith(outside[0], toHost, {Note(NoteKind::kNoise, toHost, 0, 0x13)}, 300),
       {{kOrigin + 1000,
         kInbound,
         0,
         "gatewaysim",
         Bytes(OutsideBytesKept, 0x13),
         300,
         {"noise at sent byte 0: 13", "300 more faults, not noted one by one"}}}},
      {"a fault on a byte, not a frame of its own",
       NoteAlone(Note(NoteKind::kFlip, toHost, 3, 0x00, 0x04)),
       {}},
      {"a hang-up, a frame of no bytes, with what the host left unread",
       NoteAlone(Note(NoteKind::kHangup, toHost, 10, 500, 3)),
       {At(700, kInbound, {},
           {"hangup at sent byte 10: back in 500 ms",
            "hangup at sent byte 10: 3 bytes written, not read"})}},
      {"a hang-up for good",
       NoteAlone(Note(NoteKind::kHangup, toHost, 10, -1, 0)),
       {At(700, kInbound, {}, {"hangup at sent byte 10: the line stays down"})}},
      {"the line back",
       NoteAlone(Note(NoteKind::kBack, toHost, 12)),
       {At(700, kInbound, {}, {"line back at sent byte 12"})}},
      {"the host's exclusive line cleared",
       NoteAlone(Note(NoteKind::kExclusiveCleared, toGateway, 0)),
       {At(700, kOutbound, {},
           {"line left exclusive (TIOCEXCL) when the host closed it: cleared"})}},
      {"faults on bytes that never came, one frame at the first one's time",
       [](RecordSink& sink, std::string& out) {
         const PendingNote loose[] = {{19, 600, Note(NoteKind::kDrop, toHost, 19, 0x00)},
                                      {20, 650, Note(NoteKind::kDrop, toHost, 20, 0x27)}};
         RenderLooseNotes(sink, kOrigin, toHost, loose, out);
       },
       {At(600, kInbound, {}, {"drop at sent byte 19: 00", "drop at sent byte 20: 27"})}},
      {"no loose faults, no frame",
       [](RecordSink& sink, std::string& out) { RenderLooseNotes(sink, kOrigin, toHost, {}, out); },
       {}},
      {"frames dropped before, counted on the next that goes",
       [&reply](RecordSink& sink, std::string& out) {
         sink.framesUnsaid = 2;
         UnitWith(reply[0], toHost, {})(sink, out);
       },
       {At(1000, kInbound, kAck, none, 2)}},
  };
  for (const SinkCase& c : cases) {
    RecordSink sink;
    sink.form = SinkForm::kCapture;
    std::string out;
    c.render(sink, out);
    std::string mistake;
    ExpectFrames(ReadCaptureFrames(out, mistake), c.frames, c.what);
    EXPECT_EQ(mistake, "") << c.what;
    EXPECT_EQ(sink.frames, c.frames.size()) << c.what;
  }
}

// One frame byte for byte: a flip on the acknowledgement, the comment on its frame.
TEST(CaptureForm, AFaultsCommentInTheFrameByteForByte) {
  const std::vector<StreamUnit> reply = Units(kFirstReply);
  RecordSink sink;
  sink.form = SinkForm::kCapture;
  std::string out;
  UnitWith(reply[0], Direction::kToHost,
           {Note(NoteKind::kFlip, Direction::kToHost, 0, 0x2f, 0x27)})(sink, out);
  const std::string comment = "flip at sent byte 0: 2f -> 27";
  const Bytes expected = {
      0x06, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00,  // enhanced packet block, 104 bytes
      0x00, 0x00, 0x00, 0x00,                          // interface 0
      0x48, 0x47, 0x06, 0x00, 0xe8, 0x43, 0x20, 0x46,  // 2026-01-01 00:00:00.001 UTC
      0x15, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00,  // 21 bytes kept, 21 on the line
      0x00, 0x0c, 0x00, 0x0c, 'g',  'a',  't',  'e',   // the dissector's name
      'w',  'a',  'y',  's',  'i',  'm',  0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00,                          // the tags' end
      0x27, 0x00, 0x00, 0x00,                          // the acknowledgement, padded
      0x02, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,  // flags: inbound
      0x01, 0x00, 0x1d, 0x00,                          // the comment, 29 bytes
  };
  Bytes whole = expected;
  whole.insert(whole.end(), comment.begin(), comment.end());
  // Padded, the options' end, the length again.
  for (const std::uint8_t byte :
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00}) {
    whole.push_back(byte);
  }
  EXPECT_EQ(Bytes(out.begin(), out.end()), whole);
}

// What the relay and the fault layer hand the recorder, one at a time: a note, or a piece
// delivered.
struct Step {
  std::optional<LineNote> note;
  Direction direction = Direction::kToHost;
  Bytes piece;
};

Step Noted(const LineNote& note) {
  return {note, note.direction, {}};
}
Step Delivered(Direction direction, Bytes piece) {
  return {std::nullopt, direction, piece};
}

struct RecorderCase {
  std::string what;
  std::vector<Step> steps;
  std::vector<Frame> frames;  // their times only in order
};

// The capture a recorder writes of `steps`, read back whole.
std::string RecordCapture(const std::vector<Step>& steps, std::int64_t& origin) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  Recorder recorder;
  BeginRecorder(recorder);
  origin = recorder.originWallMicros;
  AddRecord(recorder, SinkForm::kCapture, fileno(file.get()), "the capture");
  std::string error;
  EXPECT_TRUE(StartRecorder(recorder, {"tty", "the line"}, error)) << error;
  for (const Step& step : steps) {
    if (step.note) {
      RecordNote(recorder, *step.note);
    } else {
      RecordDelivering(recorder, step.direction, step.piece.data(), step.piece.size(), true);
    }
  }
  EXPECT_TRUE(StopRecorder(recorder));
  std::string capture;
  char chunk[4096];
  std::rewind(file.get());
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
    capture.append(chunk, got);
  }
  return capture;
}

// The recorder decides the unit that carries each fault's byte: the note says how far into the
// next piece its byte is, and the frame of the unit holding that byte carries the comment.
TEST(CaptureForm, TheRecorderPutsEachFaultOnTheUnitOfItsByte) {
  const Direction toHost = Direction::kToHost;
  const Direction toGateway = Direction::kToGateway;
  const Bytes head(kFirstReply.begin(), kFirstReply.begin() + 10);
  const Bytes tail(kFirstReply.begin() + 10, kFirstReply.end());
  const Bytes cut(kFirstReply.begin() + 1, kFirstReply.begin() + 10);
  const std::vector<std::string> none;
  const RecorderCase cases[] = {
      {"a flip on the acknowledgement",
       {Noted(Note(NoteKind::kFlip, toHost, 0, 0x2f, 0x27, 0)), Delivered(toHost, kFirstReply)},
       {At(0, kInbound, kAck, {"flip at sent byte 0: 2f -> 27"}),
        At(0, kInbound, kReplyPacket, none)}},
      {"a flip on the packet's first byte, just past the acknowledgement",
       {Noted(Note(NoteKind::kFlip, toHost, 1, 0xa5, 0xa4, 1)), Delivered(toHost, kFirstReply)},
       {At(0, kInbound, kAck, none),
        At(0, kInbound, kReplyPacket, {"flip at sent byte 1: a5 -> a4"})}},
      {"a flip in the packet",
       {Noted(Note(NoteKind::kFlip, toHost, 5, 0x0f, 0x0e, 5)), Delivered(toHost, kFirstReply)},
       {At(0, kInbound, kAck, none),
        At(0, kInbound, kReplyPacket, {"flip at sent byte 5: 0f -> 0e"})}},
      {"a fault on the second piece of a packet, counted from that piece",
       {Delivered(toHost, head), Noted(Note(NoteKind::kSplit, toHost, 10, 0, 0, 0)),
        Delivered(toHost, tail)},
       {At(0, kInbound, kAck, none), At(0, kInbound, kReplyPacket, {"split at sent byte 10"})}},
      {"each direction's faults on its own units",
       {Noted(Note(NoteKind::kNoise, toGateway, 2, 0x00, 0, 2)),
        Noted(Note(NoteKind::kDrop, toHost, 0, 0x13, 0, 0)), Delivered(toGateway, kQuery),
        Delivered(toHost, kFirstReply)},
       {At(0, kOutbound, kQuery, {"noise at sent byte 2: 00"}),
        At(0, kInbound, kAck, {"drop at sent byte 0: 13"}), At(0, kInbound, kReplyPacket, none)}},
      {"a hang-up cuts off the packet under way, then is a frame of its own",
       {Delivered(toHost, head), Noted(Note(NoteKind::kHangup, toHost, 10, -1, 0, 0))},
       {At(0, kInbound, kAck, none), At(0, kInbound, cut, none),
        At(0, kInbound, {}, {"hangup at sent byte 10: the line stays down"})}},
      {"a byte lost at the very end, on a frame of no bytes after the rest",
       {Delivered(toHost, kFirstReply), Noted(Note(NoteKind::kDrop, toHost, 20, 0x00, 0, 0))},
       {At(0, kInbound, kAck, none), At(0, kInbound, kReplyPacket, none),
        At(0, kInbound, {}, {"drop at sent byte 20: 00"})}},
  };
  for (const RecorderCase& c : cases) {
    std::int64_t origin = 0;
    std::string mistake;
    const std::vector<Frame> frames = ReadCaptureFrames(RecordCapture(c.steps, origin), mistake);
    EXPECT_EQ(mistake, "") << c.what;
    ExpectFrames(frames, c.frames, c.what, false);
    std::int64_t before = origin;
    for (const Frame& frame : frames) {
      EXPECT_GE(frame.micros, before) << c.what;
      before = frame.micros;
    }
  }
}

}  // namespace
