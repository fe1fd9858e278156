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
  Packet raw;                 // the acknowledgement byte and the data packet, as they arrived
  std::uint16_t address = 0;  // not checked, only shown
  bool hasMote = false;
  std::uint16_t moteid = 0;
  std::vector<Reading> readings;
  std::chrono::microseconds latency{0};  // from the query's last byte to the reply's last
};

// Sends one query and takes the reply: the acknowledgement byte, then a well-formed data
// packet, all within `timeout`. On failure returns false with `error` saying what went wrong.
bool QueryGateway(CSerial& port, std::chrono::milliseconds timeout, GatewayReply& reply,
                  std::string& error);

// Takes whatever is waiting on the line (a stale reply, noise) and returns how many bytes that was,
// so that the next reply read is the answer to the next query.
std::size_t DiscardPendingInput(CSerial& port);
