/*
 * Converts between a PacketHeader and its five wire bytes by fixed offsets, so neither struct
 * padding nor the host's byte order reaches the wire, and prints a header as text.
 */
#include "protocol/packet.h"

#include <cstdio>

PacketHeader DecodeHeader(std::span<const std::uint8_t> bytes) {
  return PacketHeader{bytes[0], LoadLittleEndian16(&bytes[1]), bytes[3], bytes[4]};
}

// Touches only the first five bytes, so `bytes` may be a whole packet.
void EncodeHeader(const PacketHeader& header, std::span<std::uint8_t> bytes) {
  bytes[0] = header.startbyte;
  StoreLittleEndian16(&bytes[1], header.address);
  bytes[3] = header.packettype;
  bytes[4] = header.len;
}

std::string FormatPacketHeader(const PacketHeader& header) {
  char text[128];
  // At its longest the text is 89 characters, so it is never cut and `size` is its true length.
  const int size = std::snprintf(text, sizeof text,
                                 "Header:\n"
                                 "  startbyte  = 0x%02x\n"
                                 "  address    = 0x%04x\n"
                                 "  packettype = 0x%02x\n"
                                 "  len        = %d\n",
                                 header.startbyte, header.address, header.packettype, header.len);
  return std::string(text, static_cast<std::size_t>(size));
}
