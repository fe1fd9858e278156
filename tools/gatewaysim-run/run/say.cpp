#include "tools/gatewaysim-run/run/say.h"

#include <cstdio>

std::string SaidLine(const std::string& message) {
  return "gatewaysim-run: " + message + "\n";
}

void Say(const std::string& message) {
  std::fputs(SaidLine(message).c_str(), stderr);
}
