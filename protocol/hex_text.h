// Bytes and numbers in lower-case hexadecimal, the one way every text of the project shows
// them: the dump of a packet sent, a unit in words, the wire log, the JSON of gatewaypeer and
// of the event record, a file's unforeseeable name. It is the codec's, as showing the wire's
// bytes is, so that every part above it writes them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The most a byte's cell takes: what is ahead of its digits, the digits, what is behind them
// and what comes before the next byte.
inline constexpr std::size_t kMostHexCell = 16;

// Not defined: a layout whose cell is longer than kMostHexCell does not compile.
void HexLayoutTooLong();

// How a run of bytes is laid out: each byte's two digits with `before` ahead of them and
// `after` behind, and `between` from one byte to the next. Made when the program is compiled,
// as the cell that every byte is written from but for its digits.
struct HexLayout {
  consteval HexLayout(std::string_view before, std::string_view after, std::string_view between)
      : digits(before.size()),
        stride(before.size() + 2 + after.size() + between.size()),
        gap(between.size()) {
    if (stride > kMostHexCell) HexLayoutTooLong();
    std::size_t at = 0;
    for (const char c : before) cell[at++] = c;
    at += 2;
    for (const char c : after) cell[at++] = c;
    for (const char c : between) cell[at++] = c;
  }

  char cell[kMostHexCell] = {};
  std::size_t digits;  // where in the cell the digits go
  std::size_t stride;  // the cell's length, what comes before the next byte included
  std::size_t gap;     // of it, what comes before the next byte
};

inline constexpr HexLayout kHexPairs{"", "", " "};       // a5 00 0f
inline constexpr HexLayout kHexRun{"", "", ""};          // a5000f
inline constexpr HexLayout kHexEachSpaced{" ", "", ""};  // " a5 00 0f": after a line's head
inline constexpr HexLayout kHexDump{"0x", ", ", ""};     // "0xa5, 0x00, 0x0f, "

// Appends `bytes` to `out` as `layout` lays them out; nothing for no bytes.
void AppendHex(std::span<const std::uint8_t> bytes, const HexLayout& layout, std::string& out);

// Bytes as hex pairs separated by single spaces ("a5 00 00 70 00"), as the tools' JSON, the
// wire log's words and gatewaypeer's trace show raw bytes.
std::string HexPairs(std::span<const std::uint8_t> bytes);
inline std::string HexPairs(const unsigned char* data, std::size_t size) {
  return HexPairs(std::span<const std::uint8_t>(data, size));
}

// `value` as "0x" and at least `digits` digits, as printf's "0x%0*x" writes it ("0x0001").
std::string HexNumber(unsigned value, int digits);
