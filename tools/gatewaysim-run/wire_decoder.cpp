/*
 * Turns the line's chunks into text lines naming the units they complete. Each direction has its
 * own stream decoder, but both put their units in one list, so that list is written out and
 * emptied before the other direction's turn.
 */
#include "tools/gatewaysim-run/wire_decoder.h"

#include <cinttypes>
#include <cstdio>
#include <span>

namespace {

void AppendUnits(WireDecoder& decoder, char direction, std::string& text) {
  if (decoder.units.empty()) return;
  // One time for all: the units a chunk completed share its time.
  char head[32];
  // The size is used as a length below, so the head must fit: at most 20 characters of time, 5
  // more and the terminator.
  const int size =
      std::snprintf(head, sizeof head, "%010" PRId64 " = %c ", decoder.lastMicros, direction);
  for (const StreamUnit& unit : decoder.units) {
    text.append(head, static_cast<std::size_t>(size));
    text += DescribeUnit(unit);
    text += '\n';
  }
  decoder.units.clear();
}

// One direction at a time, as AppendUnits marks all units held with a single direction.
void EndBoth(WireDecoder& decoder, std::string& text) {
  EndStream(decoder.toGateway, decoder.units);
  AppendUnits(decoder, '>', text);
  EndStream(decoder.toHost, decoder.units);
  AppendUnits(decoder, '<', text);
}

}  // namespace

void AppendDecodedLines(WireDecoder& decoder, std::int64_t micros, char direction,
                        const unsigned char* data, std::size_t size, std::string& text) {
  // Set first, because AppendUnits takes its time from here.
  decoder.lastMicros = micros;
  StreamDecoder& stream = direction == '>' ? decoder.toGateway : decoder.toHost;
  PushBytes(stream, std::span(data, size), decoder.units);
  AppendUnits(decoder, direction, text);
}

void AppendGapLines(WireDecoder& decoder, std::string& text) {
  EndBoth(decoder, text);
  for (const char direction : {'>', '<'}) {
    char line[96];
    const int size = std::snprintf(
        line, sizeof line, "%010" PRId64 " = %c chunks not logged: decoding starts afresh\n",
        decoder.lastMicros, direction);
    text.append(line, static_cast<std::size_t>(size));
  }
}

void AppendEndLines(WireDecoder& decoder, std::string& text) {
  EndBoth(decoder, text);
}
