#include "tests/golden_units.h"

#include <fstream>
#include <sstream>

namespace {

constexpr const char* kHeading = "name\tbytes\twords\tinfo\ttree";

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

// "a5 00 13*3": each hex pair once, or N times with *N after it.
bool ParseBytes(const std::string& text, std::vector<std::uint8_t>& bytes) {
  std::istringstream in(text);
  for (std::string token; in >> token;) {
    std::size_t count = 1;
    if (const std::size_t star = token.find('*'); star != std::string::npos) {
      count = std::stoul(token.substr(star + 1));
      token.resize(star);
    }
    if (token.size() != 2) return false;
    bytes.insert(bytes.end(), count, static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  }
  return !bytes.empty();
}

}  // namespace

std::vector<GoldenUnit> ReadGoldenUnits(std::string& error) {
  std::ifstream file(GATEWAYSIM_GOLDEN_UNITS);
  std::vector<GoldenUnit> units;
  bool headed = false;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (!headed) {
      headed = line == kHeading;
      if (!headed) error = "the heading is not \"" + std::string(kHeading) + "\": " + line;
      if (!headed) return {};
      continue;
    }
    const std::vector<std::string> fields = Fields(line);
    GoldenUnit unit;
    if (fields.size() != 5 || !ParseBytes(fields[1], unit.bytes)) {
      error = "not a row of five fields with bytes: " + line;
      return {};
    }
    unit.name = fields[0];
    unit.words = fields[2];
    unit.info = fields[3];
    unit.tree = fields[4];
    units.push_back(std::move(unit));
  }
  if (units.empty() && error.empty()) error = "no rows in " GATEWAYSIM_GOLDEN_UNITS;
  return units;
}

bool UnitOfBytes(const std::vector<std::uint8_t>& bytes, StreamUnit& unit) {
  StreamDecoder decoder;
  std::vector<StreamUnit> units;
  PushBytes(decoder, bytes, units);
  EndStream(decoder, units);
  if (units.size() != 1) return false;
  unit = units[0];
  return true;
}
