#include "protocol/packet_reader.h"

#include <algorithm>

#include "protocol/trace.h"

namespace {

// A read that fails leaves its bytes zero, so a cut-off packet carries no stale memory.
void ReadOrZero(CSerial& port, std::uint8_t* bytes, std::size_t count) {
  if (port.Read(bytes, count) != 0) std::fill_n(bytes, count, std::uint8_t{0});
}

}  // namespace

std::optional<Packet> ReadPacket(CSerial& port) {
  // Each read below may wait for the line: what has been traced goes out before it.
  FlushTrace();
  PacketHeader header;
  if (port.Read(&header.startbyte, 1) != 0 || header.startbyte != PacketStartByte) {
    return std::nullopt;
  }

  Trace("Reading header (%d bytes)...\n", static_cast<int>(HeaderSize - 1));
  FlushTrace();
  std::uint8_t address[2] = {0, 0};
  ReadOrZero(port, address, sizeof address);
  header.address = LoadLittleEndian16(address);
  ReadOrZero(port, &header.packettype, 1);
  ReadOrZero(port, &header.len, 1);
  Trace("Received rest of header\n");

  Packet packet(HeaderSize + header.len);
  EncodeHeader(header, packet);
  PrintPacketHeader(header);

  // "Receiveing" is what peers' log parsers have always matched on.
  Trace("Receiveing data... (%d bytes)", header.len);
  // An empty payload is no wait: its line goes out whole, with the next flush.
  if (header.len > 0) FlushTrace();
  ReadOrZero(port, packet.data() + HeaderSize, header.len);
  Trace("done.\n");
  return packet;
}
