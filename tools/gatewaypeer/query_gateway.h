#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/data_payload.h"
#include "protocol/packet.h"
#include "serial/serial.h"
#include "serial/time_limit.h"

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
// packet, all before `limit` (the `timeout` it was made with, which messages name). Bytes that
// follow the packet are counted for at most `timeout` more. On failure returns false with
// `error` saying what went wrong.
bool QueryGateway(CSerial& port, std::chrono::milliseconds timeout, const TimeLimit& limit,
                  GatewayReply& reply, std::string& error);

// What was taken off the line before a query.
struct Discarded {
  std::size_t count = 0;
  bool quiet = true;  // false: bytes were still coming when the time was up
};

// Takes whatever is waiting on the line (a stale reply, noise), and once something was, what
// follows until the line falls quiet, so that the next reply read is the answer to the next
// query; all before `limit`.
Discarded DiscardPendingInput(CSerial& port, const TimeLimit& limit);

// Whole milliseconds, which is what a time-out is kept in, with no digit more or less: "0.25 s".
std::string Seconds(std::chrono::milliseconds timeout);
