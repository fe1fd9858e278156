#include "protocol/packet_builder.h"

#include "protocol/hex_text.h"

std::optional<Packet> BuildDataPacket(std::uint8_t packettype, std::uint16_t address,
                                      std::uint16_t moteid, std::uint8_t& totalLength,
                                      std::span<const Reading> readings) {
  totalLength = 0;
  // This bound keeps the length casts below exact: 82 readings make 5 + 2 + 3 * 82 = 253 bytes,
  // but 83 would make 256, which a byte stores as 0.
  if (readings.size() > MaxReadings) return std::nullopt;

  // Without readings the mote id is left out too: `moteid` goes unused and len is 0.
  const std::size_t size =
      readings.empty() ? HeaderSize : HeaderSize + MoteIdSize + ReadingSize * readings.size();
  Packet packet(size);
  EncodeHeader(PacketHeader{PacketStartByte, address, packettype,
                            static_cast<std::uint8_t>(size - HeaderSize)},
               packet);
  if (!readings.empty()) {
    StoreLittleEndian16(&packet[HeaderSize], moteid);
    std::uint8_t* next = &packet[HeaderSize + MoteIdSize];
    for (const Reading& reading : readings) {
      // Channel 257 goes out as 1, value -1 as 0xFFFF.
      next[0] = static_cast<std::uint8_t>(reading.channel);
      StoreLittleEndian16(next + 1, static_cast<std::uint16_t>(reading.value));
      next += ReadingSize;
    }
  }
  totalLength = static_cast<std::uint8_t>(size);
  return packet;
}

std::string FormatPacketDump(std::span<const std::uint8_t> packet) {
  std::string line;
  line.reserve(packet.size() * 6 + 1);
  AppendHex(packet, kHexDump, line);
  line += '\n';
  return line;
}
