#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/data_payload.h"
#include "protocol/packet.h"

// Lays out a data-type packet: header, then (with at least one reading) the mote id and each
// reading as channel byte and 16-bit value. Stores the total length in `totalLength` and returns
// the packet. More than MaxReadings readings are refused: no packet, `totalLength` 0.
std::optional<Packet> BuildDataPacket(std::uint8_t packettype, std::uint16_t address,
                                      std::uint16_t moteid, std::uint8_t& totalLength,
                                      std::span<const Reading> readings);

// The dump of a packet sent: each byte as "0x%02x, ", on one line, its line end included.
std::string FormatPacketDump(std::span<const std::uint8_t> packet);
