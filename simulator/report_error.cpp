#include "simulator/report_error.h"

#include <cstdio>

bool ReportError(std::int32_t result, std::int32_t code) {
  if (result == 0) return false;
  // The label says Win32 on every platform: it is the line peers' tooling looks for.
  std::fprintf(stderr, "Win32 Error Code: %d\n", static_cast<int>(code));
  std::fflush(stderr);
  return true;
}
