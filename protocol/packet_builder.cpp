#include "protocol/packet_builder.h"

#include <string>

#include "protocol/trace.h"

namespace {

// Each byte as "0x%02x, ", the line formatted here and traced in one piece.
void DumpPacket(const Packet& packet) {
  static const char kDigits[] = "0123456789abcdef";
  std::string line;
  line.reserve(packet.size() * 6);
  for (const std::uint8_t byte : packet) {
    line += {'0', 'x', kDigits[byte >> 4], kDigits[byte & 0x0F], ',', ' '};
  }
  Trace("%s\n", line.c_str());
}

}  // namespace

std::optional<Packet> BuildDataPacket(std::uint8_t packettype, std::uint16_t address,
                                      std::uint16_t moteid, std::uint8_t& totalLength,
                                      std::span<const Reading> readings) {
  totalLength = 0;
  if (readings.size() > MaxReadings) return std::nullopt;

  const std::size_t size = readings.empty() ? HeaderSize : HeaderSize + 2 + 3 * readings.size();
  Packet packet(size);
  EncodeHeader(PacketHeader{PacketStartByte, address, packettype,
                            static_cast<std::uint8_t>(size - HeaderSize)},
               packet);
  if (!readings.empty()) {
    StoreLittleEndian16(&packet[HeaderSize], moteid);
    std::uint8_t* next = &packet[HeaderSize + 2];
    for (const Reading& reading : readings) {
      next[0] = static_cast<std::uint8_t>(reading.channel);
      StoreLittleEndian16(next + 1, static_cast<std::uint16_t>(reading.value));
      next += 3;
    }
  }
  totalLength = static_cast<std::uint8_t>(size);
  DumpPacket(packet);
  return packet;
}
