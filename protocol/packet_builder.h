#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/packet.h"

// One reading as callers hand it over; the packet keeps the low 8 bits of `channel` and the low
// 16 bits of `value`.
struct Reading {
  int channel = 0;
  int value = 0;
};

// The most readings whose packet length (5 + 2 + 3 per reading) still fits in the length byte.
inline constexpr std::size_t MaxReadings = 82;

// Lays out a data-type packet: header, then (with at least one reading) the mote id and each
// reading as channel byte and 16-bit value. Stores the total length in `totalLength`, dumps the
// bytes on one trace line and returns the packet. More than MaxReadings readings are refused:
// no packet, `totalLength` 0, nothing printed.
std::optional<Packet> BuildDataPacket(std::uint8_t packettype, std::uint16_t address,
                                      std::uint16_t moteid, std::uint8_t& totalLength,
                                      std::span<const Reading> readings);
