// JSON text for the tools' machine-readable output (gatewaypeer --json, the served line's
// answers, the event record): one escaper, and the codec's one hex formatter (HexPairs, from
// protocol/hex_text.h), so that every JSON the project writes quotes a name and shows bytes
// the same way.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "protocol/data_payload.h"
#include "protocol/hex_text.h"

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF). JSON can carry only such text: a name that is not is refused where it comes in,
// not written here as something it is not.
bool IsUtf8(std::string_view text);

// `text`, which must be UTF-8, as a JSON string, quotes included: `"` and `\` escaped, the
// common controls by their short escapes, every other byte below 0x20 and 0x7f as \u00XX.
std::string JsonString(std::string_view text);

// Readings as a compact JSON array, [{"channel":1,"value":-2},...], as gatewaypeer --json and
// the event record both give a data packet's readings.
std::string JsonReadings(std::span<const Reading> readings);
