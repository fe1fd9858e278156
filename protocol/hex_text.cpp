#include "protocol/hex_text.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Each byte is one copy of its layout's cell and its two digits: the copy of a whole cell, a
// fixed size whatever the layout. The layout is read once: what is written through `to` might
// otherwise be it.
void FillCells(std::span<const std::uint8_t> bytes, const HexLayout& layout, char* to,
               const char* end) {
  char cell[kMostHexCell];
  std::memcpy(cell, layout.cell, kMostHexCell);
  const std::size_t stride = layout.stride;
  const std::size_t digits = layout.digits;
  // The bytes whose copy ends inside the text.
  const auto room = static_cast<std::size_t>(end - to);
  const std::size_t whole =
      room < kMostHexCell ? 0 : std::min(bytes.size(), (room - kMostHexCell) / stride + 1);
  std::size_t at = 0;
  for (; at < whole; ++at, to += stride) {
    std::memcpy(to, cell, kMostHexCell);
    to[digits] = kDigits[bytes[at] >> 4];
    to[digits + 1] = kDigits[bytes[at] & 0xF];
  }
  if (at == bytes.size()) return;
  // The last few (less than a cell's copy) in a buffer that has room for their copies.
  char last[2 * kMostHexCell];
  char* put = last;
  for (; at < bytes.size(); ++at, put += stride) {
    std::memcpy(put, cell, kMostHexCell);
    put[digits] = kDigits[bytes[at] >> 4];
    put[digits + 1] = kDigits[bytes[at] & 0xF];
  }
  std::memcpy(to, last, static_cast<std::size_t>(end - to));
}

}  // namespace

void AppendHex(std::span<const std::uint8_t> bytes, const HexLayout& layout, std::string& out) {
  if (bytes.empty()) return;
  // The wire log and the event record lay out every byte of the line this way, at the relay's
  // speed: sized once and filled in place.
  const std::size_t from = out.size();
  out.resize(from + layout.stride * bytes.size() - layout.gap);
  FillCells(bytes, layout, out.data() + from, out.data() + out.size());
}

std::string HexPairs(std::span<const std::uint8_t> bytes) {
  std::string text;
  AppendHex(bytes, kHexPairs, text);
  return text;
}

std::string HexNumber(unsigned value, int digits) {
  int width = 1;
  for (unsigned rest = value >> 4; rest != 0; rest >>= 4) ++width;
  width = std::max(width, digits);
  std::string text(2 + static_cast<std::size_t>(width), '0');
  text[1] = 'x';
  for (std::size_t at = text.size() - 1; value != 0; --at, value >>= 4) {
    text[at] = kDigits[value & 0xF];
  }
  return text;
}
