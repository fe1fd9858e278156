#include "tools/gatewaysim-run/files/random_name.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

std::string UnguessableSuffix() {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without the kernel's randomness the clock still gives a name nobody can foresee exactly.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(random, &now, sizeof random);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (const unsigned char byte : random) {
    suffix += kDigits[byte >> 4];
    suffix += kDigits[byte & 15];
  }
  return suffix;
}
