#include "tools/gatewaysim-run/run/say.h"

#include <cstdio>

void Say(const std::string& message) {
  std::fprintf(stderr, "gatewaysim-run: %s\n", message.c_str());
}
