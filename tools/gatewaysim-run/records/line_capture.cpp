#include "tools/gatewaysim-run/records/line_capture.h"

#include <vector>

#include "tools/gatewaysim-run/records/pcapng_blocks.h"

namespace {

const char* const kDissector = "gatewaysim";

FrameDirection FrameWay(Direction direction) {
  return direction == Direction::kToGateway ? FrameDirection::kOutbound : FrameDirection::kInbound;
}

void AppendFrame(RecordSink& sink, CaptureFrame& frame, std::string& out) {
  ++sink.frames;
  frame.dropped = sink.framesUnsaid;
  std::vector<std::uint8_t> block;
  block.reserve(UpperPduFrameSize(kDissector, frame));
  AppendUpperPduFrame(block, kDissector, frame);
  out.append(reinterpret_cast<const char*>(block.data()), block.size());
}

}  // namespace

void AppendCaptureStart(const LineNames& line, std::string& out) {
  std::vector<std::uint8_t> header;
  AppendSectionHeader(header, "gatewaysim-run " GATEWAYSIM_VERSION);
  AppendInterfaceDescription(header, line.name, line.description);
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
}

void AppendCaptureUnit(RecordSink& sink, std::int64_t originWallMicros, const RecordedUnit& unit,
                       std::string& out) {
  CaptureFrame frame;
  frame.micros = originWallMicros + unit.micros;
  frame.direction = FrameWay(unit.direction);
  for (const PendingNote& note : unit.notes) frame.comments.push_back(NoteText(note.note));
  if (unit.notesNotKept > 0) {
    frame.comments.push_back(std::to_string(unit.notesNotKept) +
                             " more faults, not noted one by one");
  }
  frame.bytes = UnitBytes(*unit.unit);
  frame.onLine = unit.unit->end - unit.unit->begin;
  AppendFrame(sink, frame, out);
}

void AppendCaptureEvent(RecordSink& sink, std::int64_t wallMicros, Direction direction,
                        std::span<const std::string> comments, std::string& out) {
  CaptureFrame frame;
  frame.micros = wallMicros;
  frame.direction = FrameWay(direction);
  frame.comments.assign(comments.begin(), comments.end());
  AppendFrame(sink, frame, out);
}

void AppendCaptureEnd(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
                      std::string& out) {
  std::vector<std::uint8_t> statistics;
  // The frames dropped at the end count too: every frame made is written or counted here.
  AppendInterfaceStatistics(statistics, originWallMicros, originWallMicros + micros, sink.frames,
                            sink.framesDropped);
  out.append(reinterpret_cast<const char*>(statistics.data()), statistics.size());
}
