// The wire log as the run tests read it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The wire log's lines without their times (ten digits and a space).
inline std::vector<std::string> UntimedLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.size() > 11 ? line.substr(11) : line);
  }
  return lines;
}
