// Each record's form, chosen in one place: a record of a new form is a case in each switch.
#include "tools/gatewaysim-run/records/record_sinks.h"

#include <vector>

#include "tools/gatewaysim-run/records/event_record.h"
#include "tools/gatewaysim-run/records/line_capture.h"
#include "tools/gatewaysim-run/records/wire_log.h"

const char* SinkKey(SinkForm form) {
  switch (form) {
    case SinkForm::kWire:
      return "wire";
    case SinkForm::kCapture:
      return "pcap";
    case SinkForm::kEvents:
      return "events";
  }
  return "";
}

void RenderStart(RecordSink& sink, std::int64_t originWallMicros, const LineNames& line,
                 std::string& out) {
  switch (sink.form) {
    case SinkForm::kWire:
      break;
    case SinkForm::kCapture:
      AppendCaptureStart(line, out);
      break;
    case SinkForm::kEvents:
      AppendEventStart(originWallMicros, out);
      break;
  }
}

void RenderChunk(RecordSink& sink, std::int64_t micros, Direction direction,
                 const unsigned char* data, std::size_t size, std::string& out) {
  if (sink.form == SinkForm::kWire) AppendWireChunk(micros, direction, data, size, out);
}

void RenderUnit(RecordSink& sink, std::int64_t originWallMicros, const RecordedUnit& unit,
                std::string& out) {
  switch (sink.form) {
    case SinkForm::kWire:
      AppendWireUnit(unit, out);
      break;
    case SinkForm::kCapture:
      AppendCaptureUnit(sink, originWallMicros, unit, out);
      break;
    case SinkForm::kEvents:
      AppendEventUnit(unit, out);
      break;
  }
}

void RenderNote(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
                const LineNote& note, std::string& out) {
  switch (sink.form) {
    case SinkForm::kWire:
      AppendWireNote(micros, note, out);
      break;
    case SinkForm::kCapture: {
      // A fault on a byte is a comment on the frame that carries the byte.
      if (!OfTheLine(note.kind)) break;
      std::vector<std::string> comments = {NoteText(note)};
      if (note.kind == NoteKind::kHangup && note.second > 0) {
        comments.push_back("hangup at sent byte " + std::to_string(note.sent) + ": " +
                           std::to_string(note.second) + " bytes written, not read");
      }
      AppendCaptureEvent(sink, originWallMicros + micros, note.direction, comments, out);
      break;
    }
    case SinkForm::kEvents:
      AppendEventNote(micros, note, out);
      break;
  }
}

void RenderLooseNotes(RecordSink& sink, std::int64_t originWallMicros, Direction direction,
                      std::span<const PendingNote> notes, std::string& out) {
  if (sink.form != SinkForm::kCapture || notes.empty()) return;
  std::vector<std::string> comments;
  for (const PendingNote& note : notes) comments.push_back(NoteText(note.note));
  AppendCaptureEvent(sink, originWallMicros + notes.front().micros, direction, comments, out);
}

void RenderDropped(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
                   const RecordDrops& drops, std::string& out) {
  switch (sink.form) {
    case SinkForm::kWire:
      AppendWireDropped(drops, out);
      break;
    case SinkForm::kCapture: {
      const std::string said = std::to_string(drops.bytes) + " bytes in " +
                               std::to_string(drops.units) +
                               " units not captured: the capture's reader fell behind";
      AppendCaptureEvent(sink, originWallMicros + micros, Direction::kToHost, std::span(&said, 1),
                         out);
      break;
    }
    case SinkForm::kEvents:
      AppendEventDropped(micros, drops, out);
      break;
  }
}

void RenderLost(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
                Direction direction, std::uint64_t bytes, std::string& out) {
  switch (sink.form) {
    case SinkForm::kWire:
      AppendWireLost(direction, bytes, out);
      break;
    case SinkForm::kCapture: {
      const std::string said =
          std::to_string(bytes) + " bytes not recorded: the recorder fell behind";
      AppendCaptureEvent(sink, originWallMicros + micros, direction, std::span(&said, 1), out);
      break;
    }
    case SinkForm::kEvents:
      AppendEventLost(micros, direction, bytes, out);
      break;
  }
}

void RenderEnd(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
               std::string& out) {
  if (sink.form == SinkForm::kCapture) AppendCaptureEnd(sink, originWallMicros, micros, out);
}

LostWords LostWordsOf(SinkForm form) {
  switch (form) {
    case SinkForm::kWire:
      return WireLinesLost;
    case SinkForm::kCapture:
      return [](std::string_view, std::size_t) {
        return std::string("the line's frames from here on are not in it");
      };
    case SinkForm::kEvents:
      return [](std::string_view, std::size_t) {
        return std::string("the line's events from here on are not in it");
      };
  }
  return {};
}
