// JSON text for the tools' machine-readable output (gatewaypeer --json, the served line's
// answers, the event record): one escaper and one byte formatter, so that every JSON the
// project writes quotes a name and shows bytes the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF). JSON can carry only such text: a name that is not is refused where it comes in,
// not written here as something it is not.
bool IsUtf8(std::string_view text);

// `text`, which must be UTF-8, as a JSON string, quotes included: `"` and `\` escaped, the
// common controls by their short escapes, every other byte below 0x20 and 0x7f as \u00XX.
std::string JsonString(std::string_view text);

// Bytes as lower-case hex pairs separated by single spaces ("a5 00 00 70 00"), as the tools'
// JSON and traces show raw bytes.
std::string HexPairs(const unsigned char* data, std::size_t size);
