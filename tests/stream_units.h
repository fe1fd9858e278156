// The units a stream of bytes makes in one direction, for tests that hand units to the records
// as the recorder would.
#pragma once

#include <vector>

#include "protocol/stream_decoder.h"
#include "tests/pty_pair.h"

// The units of `bytes`, the stream then ended (a packet under way comes out cut off).
inline std::vector<StreamUnit> Units(const Bytes& bytes) {
  StreamDecoder decoder;
  std::vector<StreamUnit> units;
  PushBytes(decoder, bytes, units);
  EndStream(decoder, units);
  return units;
}
