// The records a run can keep of its line, each one form of the same events: the wire log
// (--wire, wire_log.h), the capture (--pcap, line_capture.h) and the event record (--events,
// event_record.h). Each renders what the recorder gives it into text for the writer; none
// decodes, times or writes anything itself, nor knows how its file was opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/stream_decoder.h"
#include "tools/gatewaysim-run/records/line_events.h"
#include "tools/gatewaysim-run/records/record_writer.h"

enum class SinkForm : std::uint8_t { kWire, kCapture, kEvents };

// What the records that name the line's ends say of them (the capture's interface).
struct LineNames {
  std::string name;         // the host's end as the host is given it
  std::string description;  // both ends, in words
};

// A fault on a byte, waiting for the unit that carries its byte: `delivered` that byte's
// number among those delivered, `micros` when it was put on.
struct PendingNote {
  std::uint64_t delivered = 0;
  std::int64_t micros = 0;
  LineNote note;
};

// A unit as the records see it: its direction, when it was complete, the number of its first
// byte among those delivered, and the faults on its bytes (`notesNotKept` more than were kept).
struct RecordedUnit {
  Direction direction = Direction::kToHost;
  std::int64_t micros = 0;
  std::uint64_t delivered = 0;
  const StreamUnit* unit = nullptr;
  std::span<const PendingNote> notes;
  std::uint64_t notesNotKept = 0;
};

struct RecordSink {
  SinkForm form = SinkForm::kWire;
  std::size_t outlet = 0;
  bool dropping = false;  // items are dropped until the writer has room again
  RecordDrops unsaid;     // dropped since the record last said so
  RecordDrops dropped;    // every drop, said or not, the recorder's own included
  // The capture's frames: every one made (written or dropped), those dropped, and those dropped
  // since the last that went, for its drop count.
  std::uint64_t frames = 0;
  std::uint64_t framesDropped = 0;
  std::uint64_t framesUnsaid = 0;
};

// The record's name as the sync's answer has it: "wire", "pcap", "events".
const char* SinkKey(SinkForm form);

// What each record is given, appended to `out` in its own form; a record that has no use for an
// event appends nothing. `micros` is always since the run began.
void RenderStart(RecordSink& sink, std::int64_t originWallMicros, const LineNames& line,
                 std::string& out);
void RenderChunk(RecordSink& sink, std::int64_t micros, Direction direction,
                 const unsigned char* data, std::size_t size, std::string& out);
void RenderUnit(RecordSink& sink, std::int64_t originWallMicros, const RecordedUnit& unit,
                std::string& out);
// A fault on a byte is said at its time by the records that follow time, and on the unit that
// carries its byte by the capture.
void RenderNote(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
                const LineNote& note, std::string& out);
// Faults on bytes that never came (a byte lost at the very end): said on no unit.
void RenderLooseNotes(RecordSink& sink, std::int64_t originWallMicros, Direction direction,
                      std::span<const PendingNote> notes, std::string& out);
// The record's own reader fell behind: what it did not get.
void RenderDropped(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
                   const RecordDrops& drops, std::string& out);
// The recorder fell behind: `bytes` of `direction` were recorded by no record.
void RenderLost(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
                Direction direction, std::uint64_t bytes, std::string& out);
void RenderEnd(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
               std::string& out);

// The failure's words for the record's text that did not go.
LostWords LostWordsOf(SinkForm form);
