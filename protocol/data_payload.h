// A data packet's payload: nothing at all, or the mote id and then each reading as a channel
// byte and a 16-bit value, both little-endian like every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// The payload read back. No payload when its length is not 0 nor a mote id and whole readings;
// a length that holds more readings than MaxReadings still decodes: whether that is acceptable
// is the caller's to say.
std::optional<DataPayload> DecodeDataPayload(std::span<const std::uint8_t> payload);
