/*
 * Writes printf-style text to stdout's buffer and, on request, flushes it.
 */
#include "protocol/trace.h"

#include <cstdarg>
#include <cstdio>

void Trace(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
}

void FlushTrace() {
  std::fflush(stdout);
}
