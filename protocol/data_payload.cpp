#include "protocol/data_payload.h"

#include "protocol/packet.h"

bool IsDataPayloadLength(std::size_t len) {
  return len == 0 || (len >= MoteIdSize && (len - MoteIdSize) % ReadingSize == 0);
}

std::string DataLengthProblem(std::size_t len) {
  if (IsDataPayloadLength(len)) return "";
  return "len " + std::to_string(len) + " is not a mote id and whole readings (2 + 3 bytes each)";
}

std::optional<DataPayload> DecodeDataPayload(std::span<const std::uint8_t> payload) {
  DataPayload decoded;
  if (!IsDataPayloadLength(payload.size())) return std::nullopt;
  if (payload.empty()) return decoded;
  decoded.hasMote = true;
  decoded.moteid = LoadLittleEndian16(payload.data());
  decoded.readings.reserve(ReadingsIn(payload.size()));
  for (std::size_t at = MoteIdSize; at < payload.size(); at += ReadingSize) {
    decoded.readings.push_back({payload[at], LoadLittleEndian16(&payload[at + 1])});
  }
  return decoded;
}
