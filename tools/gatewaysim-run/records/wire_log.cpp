#include "tools/gatewaysim-run/records/wire_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "protocol/hex_text.h"

namespace {

void AppendHead(std::int64_t micros, char mark, Direction direction, std::string& out) {
  char head[40];
  const int size = std::snprintf(head, sizeof head, "%010" PRId64 " %c %c", micros, mark,
                                 DirectionMark(direction));
  out.append(head, static_cast<std::size_t>(size));
}

}  // namespace

void AppendWireChunk(std::int64_t micros, Direction direction, const unsigned char* data,
                     std::size_t size, std::string& out) {
  char head[32];
  const int headSize =
      std::snprintf(head, sizeof head, "%010" PRId64 " %c", micros, DirectionMark(direction));
  out.append(head, static_cast<std::size_t>(headSize));
  AppendHex(std::span(data, size), kHexEachSpaced, out);
  out += '\n';
}

void AppendWireUnit(const RecordedUnit& unit, std::string& out) {
  AppendHead(unit.micros, '=', unit.direction, out);
  out += ' ';
  out += DescribeUnit(*unit.unit);
  out += '\n';
}

void AppendWireNote(std::int64_t micros, const LineNote& note, std::string& out) {
  AppendHead(micros, '!', note.direction, out);
  out += ' ';
  out += NoteText(note);
  out += '\n';
  // What the host was written and did not read is lost with the line: a line of its own.
  if (note.kind == NoteKind::kHangup && note.second > 0) {
    AppendHead(micros, '!', note.direction, out);
    out += " hangup at sent byte " + std::to_string(note.sent) + ": " +
           std::to_string(note.second) + " bytes written, not read\n";
  }
}

void AppendWireDropped(const RecordDrops& drops, std::string& out) {
  out += "# " + std::to_string(drops.bytes) + " bytes in " + std::to_string(drops.units) +
         " units not logged: the log's reader fell behind\n";
}

void AppendWireLost(Direction direction, std::uint64_t bytes, std::string& out) {
  out += std::string("# ") + DirectionMark(direction) + " " + std::to_string(bytes) +
         " bytes not recorded: the recorder fell behind\n";
}

std::string WireLinesLost(std::string_view text, std::size_t stopped) {
  std::size_t line = stopped == 0 ? 0 : text.rfind('\n', stopped - 1) + 1;
  // A line of what was not logged has no time: the next that has one says where.
  while (line < text.size() && text[line] == '#') line = text.find('\n', line) + 1;
  const std::string_view from = text.substr(std::min(line, text.size()));
  return "its lines from " + std::string(from.substr(0, from.find(' '))) + " on are lost";
}
