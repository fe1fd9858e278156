// Fuzzes the packet decoder over an arbitrary byte stream in memory, pulled as the simulator
// pulls it and pushed as the wire log pushes it. Beyond "no crash" it checks that the stream is
// consumed exactly: a bad start byte costs one byte and yields no packet, a packet costs its own
// length and comes back whole, so whatever follows noise is still found; an incomplete tail is
// what the decoder holds when the source runs dry. Pushed in chunks whose sizes the input's
// first byte sets, the units cover the stream without a gap or an overlap.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/packet_decoder.h"
#include "protocol/stream_decoder.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// A source over memory that runs dry at its end: the short read a line gives when it fails.
struct MemorySource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  std::int32_t operator()(std::uint8_t* into, std::size_t count, std::size_t& got) {
    got = std::min(count, size - at);
    std::memcpy(into, data + at, got);
    at += got;
    return got == count ? 0 : 1;
  }
};

void Pull(const std::uint8_t* data, std::size_t size) {
  MemorySource source{data, size};
  PacketDecoder decoder;
  // Walk the stream as the wire format says it divides, and ask the decoder for each part.
  for (std::size_t at = 0; at < size;) {
    if (data[at] != PacketStartByte) {
      const PullResult pulled = PullField(decoder, source);
      Check(pulled.result == 0 && pulled.progress == DecodeProgress::NotStartByte,
            "a bad start byte yields no packet");
      Check(decoder.packet.empty(), "nothing under way after a bad start byte");
      at += 1;
      continue;
    }
    if (size - at < HeaderSize || size - at < HeaderSize + data[at + 4]) {
      // Incomplete: the source runs dry, and the decoder holds exactly what arrived.
      PullResult pulled;
      do {
        pulled = PullField(decoder, source);
      } while (pulled.result == 0);
      Check(decoder.packet.size() == size - at, "an incomplete tail is held whole");
      Check(std::memcmp(decoder.packet.data(), data + at, size - at) == 0, "the tail as sent");
      Check(!PacketTaken(decoder), "an incomplete tail is no packet");
      return;
    }
    const std::size_t length = HeaderSize + data[at + 4];
    const std::vector<std::size_t> fields = {1, 2, 1, 1, data[at + 4]};
    for (const std::size_t field : fields) {
      if (field == 0) break;
      Check(BytesWanted(decoder) == field, "the fields are wanted as 1, 2, 1, 1, len");
      const PullResult pulled = PullField(decoder, source);
      Check(pulled.result == 0, "a complete packet never runs the source dry");
    }
    Check(PacketTaken(decoder), "a start byte yields a packet");
    Check(decoder.packet.size() == length, "a packet is len + 5 bytes");
    Check(std::memcmp(decoder.packet.data(), data + at, length) == 0, "a packet is what was sent");
    at += length;
  }
  Check(source.at == size, "every byte read once");
}

void Push(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t chunk = 1 + data[0] % 17;
  StreamDecoder decoder;
  std::vector<StreamUnit> units;
  for (std::size_t at = 1; at < size; at += chunk) {
    PushBytes(decoder, std::span(data + at, std::min(chunk, size - at)), units);
  }
  EndStream(decoder, units);
  std::uint64_t next = 0;
  for (const StreamUnit& unit : units) {
    Check(unit.begin == next && unit.end > unit.begin, "units follow one another");
    Check(unit.size <= unit.end - unit.begin, "a unit keeps no more than its bytes");
    Check(std::memcmp(unit.bytes.data(), data + 1 + unit.begin, unit.size) == 0,
          "a unit's bytes are the stream's");
    Check(!DescribeUnit(unit).empty(), "every unit is said");
    next = unit.end;
  }
  Check(next == size - 1, "the units cover the stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pull(data, size);
  Push(data, size);
  return 0;
}
