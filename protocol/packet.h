// The wire format: a five-byte header (start byte, address, packet type, payload length), then
// `len` payload bytes. No trailer, no checksum, no escaping: a packet is found by its start byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::uint8_t PacketStartByte = 0xA5;
inline constexpr std::uint8_t QueryPacketType = 0x70;  // 'p'
inline constexpr std::uint8_t DataPacketType = 0x00;
// Sent on its own, unframed, right after a query has been read.
inline constexpr std::uint8_t QueryAckByte = 0x27;

inline constexpr std::size_t HeaderSize = 5;

struct PacketHeader {
  std::uint8_t startbyte = 0;
  std::uint16_t address = 0;  // little-endian on the wire
  std::uint8_t packettype = 0;
  std::uint8_t len = 0;
};

// One whole packet as it travels: the header bytes, then the payload.
using Packet = std::vector<std::uint8_t>;

// Multi-byte fields are little-endian on the wire whatever the host's byte order.
inline std::uint16_t LoadLittleEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline void StoreLittleEndian16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

// `bytes` holds at least HeaderSize bytes.
PacketHeader DecodeHeader(std::span<const std::uint8_t> bytes);
void EncodeHeader(const PacketHeader& header, std::span<std::uint8_t> bytes);

// The five-line header trace, line ends included.
std::string FormatPacketHeader(const PacketHeader& header);
