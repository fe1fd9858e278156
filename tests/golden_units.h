// The golden table of units (tests/golden_units.tsv): each unit's bytes beside the words every
// record says it in, so that the codec's words and the dissector's are held to one table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/stream_decoder.h"

struct GoldenUnit {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string words;  // the wire log's, DescribeUnit's, the tree's top line
  std::string info;   // Wireshark's Info column: the short form of `words`
  std::string tree;   // the dissector's tree under its top line, "; " between items
};

// The table's rows; a row that cannot be read is an empty list and `error` says why.
std::vector<GoldenUnit> ReadGoldenUnits(std::string& error);

// The one unit the bytes make as a watcher of the line cuts them: pushed, and the stream ended.
// False when they make none or more than one.
bool UnitOfBytes(const std::vector<std::uint8_t>& bytes, StreamUnit& unit);
