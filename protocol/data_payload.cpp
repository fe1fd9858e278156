/*
 * Turns payload bytes into a mote id and readings, checking the length before any byte is read.
 */
#include "protocol/data_payload.h"

#include "protocol/packet.h"

std::optional<DataPayload> DecodeDataPayload(std::span<const std::uint8_t> payload) {
  DataPayload decoded;
  if (payload.empty()) return decoded;
  // The size test must come first: for 1 byte the subtraction would wrap to a multiple of 3 and
  // pass. 8 bytes are 2 + 2 * 3.
  if (payload.size() < MoteIdSize || (payload.size() - MoteIdSize) % ReadingSize != 0) {
    return std::nullopt;
  }
  decoded.hasMote = true;
  decoded.moteid = LoadLittleEndian16(payload.data());
  decoded.readings.reserve((payload.size() - MoteIdSize) / ReadingSize);
  for (std::size_t at = MoteIdSize; at < payload.size(); at += ReadingSize) {
    decoded.readings.push_back({payload[at], LoadLittleEndian16(&payload[at + 1])});
  }
  return decoded;
}
