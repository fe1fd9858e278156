// The line's settings as they were asked for, the same on every platform: one record that each
// platform derives its own settings from, whole, and compares what its driver reads back with
// (platform_settings.h). A line is raw from the moment it is ours; every other part is asked for
// by one step of setting the line up, and until then the line keeps what it had.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct LineSettings {
  enum class Baudrate : std::uint32_t { Baud9600 = 9600 };
  enum class DataBits : std::uint8_t { Eight = 8 };
  enum class Parity : std::uint8_t { None };
  enum class StopBits : std::uint8_t { One };
  enum class Handshake : std::uint8_t { Off, Hardware };
  enum class ReadTimeout : std::uint8_t { Blocking };

  struct Format {
    Baudrate baudrate;
    DataBits dataBits;
    Parity parity;
    StopBits stopBits;
  };

  std::optional<Format> format;
  std::optional<Handshake> handshake;
  std::optional<ReadTimeout> reads;
};

// The steps of setting a line up, each asking for its part of the settings.
enum class SettingPart : std::uint8_t { Format, Handshake, Reads };

// Which parts of what was asked for a line's settings do not hold.
struct SettingsDifference {
  bool raw = false;  // raw belongs to opening; a line that will not go raw refuses the format
  bool format = false;
  bool handshake = false;
  bool reads = false;

  bool Any() const { return raw || format || handshake || reads; }
  bool Refuses(SettingPart part) const {
    switch (part) {
      case SettingPart::Format:
        return raw || format;
      case SettingPart::Handshake:
        return handshake;
      case SettingPart::Reads:
        return reads;
    }
    return true;
  }
};

// Every part `wanted` asks for, as differing: what a line that could not be set or read back
// refuses.
inline SettingsDifference EveryPartAsked(const LineSettings& wanted) {
  return {true, wanted.format.has_value(), wanted.handshake.has_value(), wanted.reads.has_value()};
}

// What giving a line its settings came to: the platform's error, when setting them or reading
// them back failed (then every part asked for is refused), and what the line refused.
struct Applied {
  std::int32_t code = 0;
  SettingsDifference refused;
};

// What each step asked for came to, in the steps' order: the code of each step refused
// (`refusedCode` for a part the line did not take), as a line that comes back reports them.
inline std::vector<std::int32_t> Refusals(const Applied& applied, const LineSettings& wanted,
                                          std::int32_t refusedCode) {
  std::vector<std::int32_t> refused;
  const bool asked[] = {wanted.format.has_value(), wanted.handshake.has_value(),
                        wanted.reads.has_value()};
  for (const SettingPart part : {SettingPart::Format, SettingPart::Handshake, SettingPart::Reads}) {
    if (!asked[static_cast<int>(part)]) continue;
    if (applied.code != 0) {
      refused.push_back(applied.code);
    } else if (applied.refused.Refuses(part)) {
      refused.push_back(refusedCode);
    }
  }
  return refused;
}
