#include "trace/trace.h"

#include <cstdarg>

namespace {

// The trace's one destination, which only tests change.
std::FILE*& Stream() {
  static std::FILE* stream = nullptr;
  return stream;
}

std::FILE* Out() {
  return Stream() != nullptr ? Stream() : stdout;
}

}  // namespace

void Trace(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(Out(), format, arguments);
  va_end(arguments);
}

void FlushTrace() {
  std::fflush(Out());
}

void PrepareTrace() {
  // Should this fail, the buffer comes on first use as before.
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

void SetTraceStream(std::FILE* stream) {
  Stream() = stream;
}
