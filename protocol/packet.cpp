#include "protocol/packet.h"

#include "protocol/trace.h"

PacketHeader DecodeHeader(std::span<const std::uint8_t> bytes) {
  return PacketHeader{bytes[0], LoadLittleEndian16(&bytes[1]), bytes[3], bytes[4]};
}

void EncodeHeader(const PacketHeader& header, std::span<std::uint8_t> bytes) {
  bytes[0] = header.startbyte;
  StoreLittleEndian16(&bytes[1], header.address);
  bytes[3] = header.packettype;
  bytes[4] = header.len;
}

void PrintPacketHeader(const PacketHeader& header) {
  Trace("Header:\n");
  Trace("  startbyte  = 0x%02x\n", header.startbyte);
  Trace("  address    = 0x%04x\n", header.address);
  Trace("  packettype = 0x%02x\n", header.packettype);
  Trace("  len        = %d\n", header.len);
}
