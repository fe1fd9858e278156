#include "plumbing/json_text.h"

namespace {

// A control character JSON has no short escape for.
constexpr HexLayout kEscapedByte{"\\u00", "", ""};

// How many continuation bytes follow a lead byte, and the least code point that form may
// carry (anything less is overlong); 0 continuation bytes with `least` 0 for a bad lead.
struct Lead {
  int continuations = 0;
  char32_t least = 0;
  char32_t bits = 0;
  bool valid = false;
};

Lead ReadLead(unsigned char byte) {
  if (byte < 0x80) return {0, 0, byte, true};
  if ((byte & 0xE0) == 0xC0) return {1, 0x80, static_cast<char32_t>(byte & 0x1F), true};
  if ((byte & 0xF0) == 0xE0) return {2, 0x800, static_cast<char32_t>(byte & 0x0F), true};
  if ((byte & 0xF8) == 0xF0) return {3, 0x10000, static_cast<char32_t>(byte & 0x07), true};
  return {};
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Lead lead = ReadLead(static_cast<unsigned char>(text[i]));
    if (!lead.valid || text.size() - i - 1 < static_cast<std::size_t>(lead.continuations)) {
      return false;
    }
    char32_t point = lead.bits;
    for (int k = 1; k <= lead.continuations; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((byte & 0xC0) != 0x80) return false;
      point = (point << 6) | (byte & 0x3F);
    }
    if (point < lead.least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += 1 + static_cast<std::size_t>(lead.continuations);
  }
  return true;
}

std::string JsonString(std::string_view text) {
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          AppendHex(std::span(&byte, 1), kEscapedByte, quoted);
        } else {
          quoted += c;
        }
    }
  }
  return quoted + '"';
}

std::string JsonReadings(std::span<const Reading> readings) {
  std::string text = "[";
  for (const Reading& reading : readings) {
    if (text.size() > 1) text += ',';
    text += "{\"channel\":" + std::to_string(reading.channel) +
            ",\"value\":" + std::to_string(reading.value) + "}";
  }
  return text + "]";
}
