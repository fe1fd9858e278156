// The records' forms, from units and notes handed over in memory as the recorder hands them:
// the wire log's lines and the event record's objects, exactly.
#include <gtest/gtest.h>

#include <vector>

#include "tests/expected_trace.h"
#include "tests/stream_units.h"
#include "tools/gatewaysim-run/records/event_record.h"
#include "tools/gatewaysim-run/records/wire_log.h"

namespace {

struct Case {
  Bytes bytes;
  Direction direction;
  std::vector<std::string> wire;
  std::vector<std::string> events;
};

TEST(RecordForms, EachUnitInTheWireLogsWordsAndAsAnEvent) {
  const Bytes reply(kFirstReply.begin(), kFirstReply.end());
  const Bytes cut(kFirstReply.begin(), kFirstReply.begin() + 10);
  const std::string replyRaw = "a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00";
  const Case cases[] = {
      {{0x13, 0xA5, 0x00, 0x00, 0x70, 0x00},
       Direction::kToGateway,
       {"0000001000 = > 1 byte outside any packet: 13", "0000001000 = > query to 0x0000"},
       {R"({"t":1000,"kind":"outside","dir":">","at":0,"raw":"13","size":1})",
        R"({"t":1000,"kind":"query","dir":">","at":1,"raw":"a5 00 00 70 00","address":0})"}},
      {reply,
       Direction::kToHost,
       {"0000001000 = < acknowledgement 0x27",
        "0000001000 = < data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, "
        "channel 3 = 34, channel 4 = 67"},
       {R"({"t":1000,"kind":"ack","dir":"<","at":0,"raw":"27"})",
        R"({"t":1000,"kind":"data","dir":"<","at":1,"raw":")" + replyRaw +
            R"(","address":0,"moteid":41,"readings":[{"channel":1,"value":69},)"
            R"({"channel":2,"value":0},{"channel":3,"value":34},{"channel":4,"value":67}]})"}},
      {cut,
       Direction::kToHost,
       {"0000001000 = < acknowledgement 0x27",
        "0000001000 = < data packet from 0x0000 cut off after 4 of 14 data bytes"},
       {R"({"t":1000,"kind":"ack","dir":"<","at":0,"raw":"27"})",
        R"({"t":1000,"kind":"data","dir":"<","at":1,"raw":"a5 00 00 00 0e 29 00 01 45",)"
        R"("address":0,"cut":{"after":4,"of":14}})"}},
      {{0xA5, 0x34, 0x12, 0x41, 0x01, 0x07, 0xA5, 0x00, 0x00, 0x00, 0x00, 0xA5, 0x00, 0x00, 0x00,
        0x01, 0x09, 0xA5, 0x00},
       Direction::kToHost,
       {"0000001000 = < packet of type 0x41, address 0x1234, 1 data byte",
        "0000001000 = < data packet from 0x0000: no readings",
        "0000001000 = < data packet from 0x0000: len 1 is not a mote id and whole readings (2 + "
        "3 bytes each)",
        "0000001000 = < packet cut off after 2 of 5 header bytes: a5 00"},
       {R"({"t":1000,"kind":"packet","dir":"<","at":0,"raw":"a5 34 12 41 01 07","address":4660,)"
        R"("type":65})",
        R"({"t":1000,"kind":"data","dir":"<","at":6,"raw":"a5 00 00 00 00","address":0,)"
        R"("moteid":null,"readings":[]})",
        R"({"t":1000,"kind":"data","dir":"<","at":11,"raw":"a5 00 00 00 01 09","address":0,)"
        R"j("moteid":null,"readings":[],"error":"len 1 is not a mote id and whole readings )j"
        R"j((2 + 3 bytes each)"})j",
        R"({"t":1000,"kind":"packet","dir":"<","at":17,"raw":"a5 00","address":null,)"
        R"("cut":{"after":2,"of":5}})"}},
  };
  for (const Case& c : cases) {
    std::string wire;
    std::string events;
    for (const StreamUnit& unit : Units(c.bytes)) {
      const RecordedUnit recorded{c.direction, 1000, unit.begin, &unit, {}, 0};
      AppendWireUnit(recorded, wire);
      AppendEventUnit(recorded, events);
    }
    std::string wireExpected;
    for (const std::string& line : c.wire) wireExpected += line + "\n";
    std::string eventsExpected;
    for (const std::string& line : c.events) eventsExpected += line + "\n";
    EXPECT_EQ(wire, wireExpected);
    EXPECT_EQ(events, eventsExpected);
  }
}

TEST(RecordForms, EachNoteInTheWireLogsWordsAndAsAnEvent) {
  struct NoteCase {
    LineNote note;
    std::string wire;
    std::string event;
  };
  const NoteCase cases[] = {
      {{NoteKind::kFlip, Direction::kToHost, 3, 0x00, 0x04, 0},
       "0000000007 ! < flip at sent byte 3: 00 -> 04\n",
       R"({"t":7,"kind":"fault","dir":"<","fault":"flip","byte":3,"from":0,"to":4,)"
       R"("text":"flip at sent byte 3: 00 -> 04"})"},
      {{NoteKind::kNoise, Direction::kToGateway, 15, 0x63, 0, 0},
       "0000000007 ! > noise at sent byte 15: 63\n",
       R"({"t":7,"kind":"fault","dir":">","fault":"noise","byte":15,"inserted":99,)"
       R"("text":"noise at sent byte 15: 63"})"},
      {{NoteKind::kDrop, Direction::kToHost, 19, 0x00, 0, 0},
       "0000000007 ! < drop at sent byte 19: 00\n",
       R"({"t":7,"kind":"fault","dir":"<","fault":"drop","byte":19,"lost":0,)"
       R"("text":"drop at sent byte 19: 00"})"},
      {{NoteKind::kSplit, Direction::kToHost, 2, 0, 0, 0},
       "0000000007 ! < split at sent byte 2\n",
       R"({"t":7,"kind":"fault","dir":"<","fault":"split","byte":2,)"
       R"("text":"split at sent byte 2"})"},
      {{NoteKind::kDelay, Direction::kToHost, 2, 5, 0, 0},
       "0000000007 ! < delay at sent byte 2: 5 ms\n",
       R"({"t":7,"kind":"fault","dir":"<","fault":"delay","byte":2,"ms":5,)"
       R"("text":"delay at sent byte 2: 5 ms"})"},
      {{NoteKind::kStall, Direction::kToGateway, 3, 100, 0, 0},
       "0000000007 ! > stall at sent byte 3: 100 ms\n",
       R"({"t":7,"kind":"fault","dir":">","fault":"stall","byte":3,"ms":100,)"
       R"("text":"stall at sent byte 3: 100 ms"})"},
      {{NoteKind::kHangup, Direction::kToHost, 10, -1, 0, 0},
       "0000000007 ! < hangup at sent byte 10: the line stays down\n",
       R"({"t":7,"kind":"hangup","dir":"<","byte":10,"ms":null,"unread":0,)"
       R"("text":"hangup at sent byte 10: the line stays down"})"},
      {{NoteKind::kHangup, Direction::kToHost, 10, 500, 3, 0},
       "0000000007 ! < hangup at sent byte 10: back in 500 ms\n"
       "0000000007 ! < hangup at sent byte 10: 3 bytes written, not read\n",
       R"({"t":7,"kind":"hangup","dir":"<","byte":10,"ms":500,"unread":3,)"
       R"("text":"hangup at sent byte 10: back in 500 ms"})"},
      {{NoteKind::kBack, Direction::kToHost, 12, 0, 0, 0},
       "0000000007 ! < line back at sent byte 12\n",
       R"({"t":7,"kind":"back","dir":"<","byte":12,"text":"line back at sent byte 12"})"},
  };
  for (const NoteCase& c : cases) {
    std::string wire;
    std::string event;
    AppendWireNote(7, c.note, wire);
    AppendEventNote(7, c.note, event);
    EXPECT_EQ(wire, c.wire);
    EXPECT_EQ(event, c.event + "\n");
  }
}

TEST(RecordForms, DropsInBytesAndUnits) {
  std::string wire;
  AppendWireDropped({300, 2}, wire);
  AppendWireLost(Direction::kToHost, 4096, wire);
  EXPECT_EQ(wire,
            "# 300 bytes in 2 units not logged: the log's reader fell behind\n"
            "# < 4096 bytes not recorded: the recorder fell behind\n");
  std::string events;
  AppendEventStart(1798761600000000, events);
  AppendEventDropped(9, {300, 2}, events);
  EXPECT_EQ(events,
            "{\"t\":0,\"kind\":\"start\",\"version\":1,\"wall_us\":1798761600000000}\n"
            "{\"t\":9,\"kind\":\"dropped\",\"bytes\":300,\"units\":2,\"text\":\"300 bytes in 2 "
            "units not recorded: the record's reader fell behind\"}\n");
}

}  // namespace
