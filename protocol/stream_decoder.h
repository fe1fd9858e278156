// The units of a byte stream, for a program that watches a line rather than speaks on it (the
// decoded wire log, a capture). A unit is an acknowledgement byte, a packet, or a run of bytes
// outside any packet; each is described in words, the same whichever way it travelled.
//
//   StreamDecoder decoder;                // one per direction: each is decoded on its own
//   std::vector<StreamUnit> units;
//   PushBytes(decoder, chunk, units);     // each chunk as it came: appends the units it completed
//   EndStream(decoder, units);            // the stream ended, or has a gap: what was under way
//                                         // comes out (a packet as cut off); then afresh
//   DescribeUnit(units[i]);               // "query to 0x0000", "acknowledgement 0x27", ...
//
// A unit's `begin` and `end` are the offsets of its first byte and one past its last among all
// the bytes pushed into its decoder, counted from 0 and not reset by EndStream (bytes lost in a
// gap are not counted). A watcher pushes what was delivered, so these are delivered numbers;
// a fault's byte is a sent number, and the two part as soon as a fault adds or drops a byte:
// a fault is placed on its unit by whoever knows both counts, never by comparing its number
// with these. A run of bytes outside any packet ends where a unit starts, or at EndStream.
// Memory is bounded whatever the stream: a unit keeps at most MostUnitBytes bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/packet_decoder.h"

enum class UnitKind : std::uint8_t {
  Acknowledgement,  // the acknowledgement byte, between packets
  FramedPacket,     // from a start byte to the end of its payload, or as far as it came
  Outside,          // a run of bytes that are neither
};

// The longest packet; a run outside any packet keeps only its first OutsideBytesKept bytes.
inline constexpr std::size_t MostUnitBytes = HeaderSize + 255;
inline constexpr std::size_t OutsideBytesKept = 64;

struct StreamUnit {
  UnitKind kind = UnitKind::Outside;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool cutOff = false;  // a packet that the end of the stream (or a gap) cut short
  // The unit's bytes as they came (for a run outside any packet, its first ones): see UnitBytes.
  std::uint16_t size = 0;
  std::array<std::uint8_t, MostUnitBytes> bytes{};
};

inline std::span<const std::uint8_t> UnitBytes(const StreamUnit& unit) {
  return std::span(unit.bytes.data(), unit.size);
}

struct StreamDecoder {
  PacketDecoder packet;
  std::uint64_t offset = 0;  // bytes pushed so far
  std::uint64_t packetBegin = 0;
  // The run outside any packet under way, if `outsideCount` is not 0.
  std::uint64_t outsideCount = 0;
  StreamUnit outside;
};

// Follows `bytes`, appending to `units`, in stream order, every unit they complete.
void PushBytes(StreamDecoder& decoder, std::span<const std::uint8_t> bytes,
               std::vector<StreamUnit>& units);

// Appends what is under way (a run outside any packet; a packet, cut off) and starts afresh.
void EndStream(StreamDecoder& decoder, std::vector<StreamUnit>& units);

// The unit in words, lowercase hex like a wire log's bytes:
//   acknowledgement 0x27
//   query to 0x0000                              (with a payload: ", 3 data bytes" after it)
//   data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, channel 3 = 34, ...
//   data packet from 0x0000: no readings         (len 0; len 2: "mote 41, no readings")
//   data packet from 0x0000: len 5 is not a mote id and whole readings (2 + 3 bytes each)
//   packet of type 0x41, address 0x1234, 3 data bytes
//   query to 0x0000 cut off after 1 of 3 data bytes     (any type, in its own words)
//   packet cut off after 3 of 5 header bytes: a5 00 00
//   1 byte outside any packet: 13
//   300 bytes outside any packet, the first 64: 13 ...
std::string DescribeUnit(const StreamUnit& unit);
