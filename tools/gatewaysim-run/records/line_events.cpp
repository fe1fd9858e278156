#include "tools/gatewaysim-run/records/line_events.h"

#include <cstdio>
#include <string>

const char* NoteName(NoteKind kind) {
  switch (kind) {
    case NoteKind::kNoise:
      return "noise";
    case NoteKind::kDrop:
      return "drop";
    case NoteKind::kFlip:
      return "flip";
    case NoteKind::kSplit:
      return "split";
    case NoteKind::kDelay:
      return "delay";
    case NoteKind::kStall:
      return "stall";
    case NoteKind::kHangup:
      return "hangup";
    case NoteKind::kBack:
      return "back";
    case NoteKind::kExclusiveCleared:
      return "exclusive";
    case NoteKind::kSettings:
      return "settings";
    case NoteKind::kGarble:
      return "garble";
  }
  return "";
}

namespace {

// As the wire log says a line's settings: "115200 8N1, RTS/CTS off".
std::string DescribePacked(std::int64_t packed) {
  return std::to_string(PackedSpeed(packed)) + " 8N" + std::to_string(PackedStopBits(packed)) +
         (PackedRtsCts(packed) ? ", RTS/CTS" : ", RTS/CTS off");
}

}  // namespace

std::string NoteText(const LineNote& note) {
  const auto at = static_cast<unsigned long long>(note.sent);
  const auto first = static_cast<long long>(note.first);
  char text[96];
  int length = 0;
  switch (note.kind) {
    case NoteKind::kNoise:
    case NoteKind::kDrop:
      length = std::snprintf(text, sizeof text, "%s at sent byte %llu: %02llx", NoteName(note.kind),
                             at, static_cast<unsigned long long>(first));
      break;
    case NoteKind::kFlip:
      length = std::snprintf(text, sizeof text, "flip at sent byte %llu: %02llx -> %02llx", at,
                             static_cast<unsigned long long>(first),
                             static_cast<unsigned long long>(note.second));
      break;
    case NoteKind::kSplit:
      length = std::snprintf(text, sizeof text, "split at sent byte %llu", at);
      break;
    case NoteKind::kDelay:
    case NoteKind::kStall:
      length = std::snprintf(text, sizeof text, "%s at sent byte %llu: %lld ms",
                             NoteName(note.kind), at, first);
      break;
    case NoteKind::kHangup:
      length = first < 0 ? std::snprintf(text, sizeof text,
                                         "hangup at sent byte %llu: the line stays down", at)
                         : std::snprintf(text, sizeof text,
                                         "hangup at sent byte %llu: back in %lld ms", at, first);
      break;
    case NoteKind::kBack:
      length = std::snprintf(text, sizeof text, "line back at sent byte %llu", at);
      break;
    case NoteKind::kSettings:
      return "host set " + DescribePacked(note.first) + ": the gateway is at " +
             DescribePacked(note.second);
    case NoteKind::kGarble:
      length = std::snprintf(text, sizeof text, "%llu bytes sent at %lld, read at %lld", at, first,
                             static_cast<long long>(note.second));
      break;
    case NoteKind::kExclusiveCleared:
      return "line left exclusive (TIOCEXCL) when the host closed it: cleared";
  }
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}
