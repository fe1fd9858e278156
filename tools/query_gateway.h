#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "protocol/packet_builder.h"
#include "serial/serial.h"

inline const Packet kQueryPacket = {PacketStartByte, 0x00, 0x00, QueryPacketType, 0x00};

struct GatewayReply {
  Packet raw;  // the acknowledgement byte and the data packet, as they arrived
  bool hasMote = false;
  std::uint16_t moteid = 0;
  std::vector<Reading> readings;
  std::chrono::microseconds latency{0};  // from the query's last byte to the reply's last
};

// Sends one query and takes the reply: the acknowledgement byte, then a well-formed data
// packet, all within `timeout`. On failure returns false with `error` saying what went wrong.
bool QueryGateway(CSerial& port, std::chrono::milliseconds timeout, GatewayReply& reply,
                  std::string& error);

// What a port error code means, for a person.
std::string DescribePortError(std::int32_t code);
