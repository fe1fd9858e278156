#include "tools/gatewaysim-run/records/wire_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace {

// " 00" to " ff", so that a byte costs one copy of three characters.
struct HexTriples {
  char text[256][3];
};

HexTriples MakeHexTriples() {
  static const char kDigits[] = "0123456789abcdef";
  HexTriples triples{};
  for (int byte = 0; byte < 256; ++byte) {
    triples.text[byte][0] = ' ';
    triples.text[byte][1] = kDigits[byte >> 4];
    triples.text[byte][2] = kDigits[byte & 0xF];
  }
  return triples;
}

void AppendHead(std::int64_t micros, char mark, Direction direction, std::string& out) {
  char head[40];
  const int size = std::snprintf(head, sizeof head, "%010" PRId64 " %c %c", micros, mark,
                                 DirectionMark(direction));
  out.append(head, static_cast<std::size_t>(size));
}

}  // namespace

void AppendWireChunk(std::int64_t micros, Direction direction, const unsigned char* data,
                     std::size_t size, std::string& out) {
  static const HexTriples kTriples = MakeHexTriples();
  char head[32];
  const int headSize = std::snprintf(head, sizeof head, "%010" PRId64 " %c", micros,
                                     DirectionMark(direction));
  out.append(head, static_cast<std::size_t>(headSize));
  const std::size_t from = out.size();
  out.resize(from + 3 * size + 1);
  char* to = out.data() + from;
  for (std::size_t i = 0; i < size; ++i, to += 3) std::memcpy(to, kTriples.text[data[i]], 3);
  *to = '\n';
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
