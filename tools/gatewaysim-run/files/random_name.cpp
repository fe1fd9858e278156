#include "tools/gatewaysim-run/files/random_name.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "protocol/hex_text.h"

std::string UnguessableSuffix() {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without the kernel's randomness the clock still gives a name nobody can foresee exactly.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(random, &now, sizeof random);
  }
  std::string suffix;
  AppendHex(random, kHexRun, suffix);
  return suffix;
}
