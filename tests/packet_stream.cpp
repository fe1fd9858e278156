/*
 * Builds one item of the stream per call, a noise run or a whole packet. Every choice comes from
 * Draw, so the number and order of draws fix all later bytes for a seed.
 */
#include "tests/packet_stream.h"

#include "protocol/packet.h"

Bytes PacketStream::Next(const StreamShape& shape) {
  Bytes item;
  if (shape.noiseOneIn > 0 && Draw(shape.noiseOneIn) == 0) {
    for (int n = 1 + Draw(3); n > 0; --n) {
      int noise = Draw(shape.strayStartBytes ? 256 : 255);
      // Skips the start byte yet keeps the other 255 values equally likely: a draw equal to it
      // moves up one, and 254 becomes 255.
      if (!shape.strayStartBytes && noise >= PacketStartByte) ++noise;
      item.push_back(static_cast<std::uint8_t>(noise));
      ++noiseBytes_;
    }
    return item;
  }
  int type = QueryPacketType;
  if (shape.queryOneIn == 0 || Draw(shape.queryOneIn) != 0) {
    // Any type but a query.
    type = Draw(255);
    if (type >= QueryPacketType) ++type;
  }
  const int len = shape.lengthsInTurn ? packets_ % 256 : (Draw(4) == 0 ? Draw(256) : Draw(24));
  const int address = Draw(65536);
  item = {PacketStartByte, static_cast<std::uint8_t>(address & 0xFF),
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(len)};
  for (int b = 0; b < len; ++b) item.push_back(static_cast<std::uint8_t>(Draw(256)));
  ++packets_;
  return item;
}
