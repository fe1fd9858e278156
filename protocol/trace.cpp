#include "protocol/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void Trace(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  const std::size_t length = std::strlen(format);
  if (length > 0 && format[length - 1] == '\n') std::fflush(stdout);
}
