// A data packet's payload: nothing at all, or the mote id and then each reading as a channel
// byte and a 16-bit value, both little-endian like every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One reading as callers hand it over; the packet keeps the low 8 bits of `channel` and the low
// 16 bits of `value`.
struct Reading {
  int channel = 0;
  int value = 0;
};

// The most readings whose packet length (5 + 2 + 3 per reading) still fits in the length byte.
inline constexpr std::size_t MaxReadings = 82;

inline constexpr std::size_t MoteIdSize = 2;
inline constexpr std::size_t ReadingSize = 3;

struct DataPayload {
  bool hasMote = false;  // an empty payload sends no mote id
  std::uint16_t moteid = 0;
  std::vector<Reading> readings;
};

// The protocol's one rule for a payload's length: 0, or a mote id and whole readings. A length
// that holds no reading or more than MaxReadings is one still: whether that is acceptable is
// the caller's to say.
bool IsDataPayloadLength(std::size_t len);
// The readings a payload of that length holds.
inline std::size_t ReadingsIn(std::size_t len) {
  return len < MoteIdSize ? 0 : (len - MoteIdSize) / ReadingSize;
}
// Why `len` is not a payload's length, in the words every tool shows ("len 5 is not a mote id
// and whole readings (2 + 3 bytes each)"); empty when it is one.
std::string DataLengthProblem(std::size_t len);

// The payload read back; none when its length is not a payload's length.
std::optional<DataPayload> DecodeDataPayload(std::span<const std::uint8_t> payload);
