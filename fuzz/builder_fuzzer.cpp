// Fuzzes the data packet builder over arbitrary arguments and checks the layout it produces:
// the length byte never lies, and every field reads back as given (low bits kept).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/packet_builder.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// Takes the next `count` bytes of the input as a little-endian number, zero past its end.
std::uint32_t Take(const std::uint8_t*& data, std::size_t& size, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    std::uint32_t byte = 0;
    if (size > 0) {
      byte = *data++;
      --size;
    }
    value |= byte << (8 * i);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto packettype = static_cast<std::uint8_t>(Take(data, size, 1));
  const auto address = static_cast<std::uint16_t>(Take(data, size, 2));
  const auto moteid = static_cast<std::uint16_t>(Take(data, size, 2));
  // Up to 100 readings, past the 82 that fit.
  const std::size_t count = Take(data, size, 1) % 101;
  std::vector<Reading> readings;
  for (std::size_t i = 0; i < count; ++i) {
    readings.push_back(
        {static_cast<int>(Take(data, size, 4)), static_cast<int>(Take(data, size, 4))});
  }

  std::uint8_t totalLength = 0xEE;
  const auto packet = BuildDataPacket(packettype, address, moteid, totalLength, readings);
  if (count > MaxReadings) {
    Check(!packet.has_value() && totalLength == 0, "too many readings are refused");
    return 0;
  }
  Check(packet.has_value(), "up to 82 readings give a packet");
  const std::size_t expected = count == 0 ? 5 : 7 + 3 * count;
  Check(packet->size() == expected && totalLength == expected, "length as laid out");
  Check(FormatPacketDump(*packet).size() == 6 * expected + 1, "six characters a byte, one line");
  const PacketHeader header = DecodeHeader(*packet);
  Check(header.startbyte == PacketStartByte, "start byte");
  Check(header.address == address && header.packettype == packettype, "header fields");
  Check(header.len == expected - 5, "the length byte tells the payload's length");
  if (count > 0) {
    Check(LoadLittleEndian16(&(*packet)[5]) == moteid, "mote id");
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* at = &(*packet)[7 + 3 * i];
      Check(at[0] == static_cast<std::uint8_t>(readings[i].channel), "channel's low 8 bits");
      Check(LoadLittleEndian16(at + 1) == static_cast<std::uint16_t>(readings[i].value),
            "value's low 16 bits");
    }
  }
  return 0;
}
