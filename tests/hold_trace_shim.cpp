// Loaded into gatewaysim (LD_PRELOAD) to hold it at a chosen point of its trace, so that a test
// can act on the line at that very moment: each trace whose format begins with HOLD_TRACE_AT is
// printed, put out, and then the program waits for one byte from the FIFO HOLD_TRACE_FIFO (the
// test holds it open, so the wait ends at the test's byte or with the test itself).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void HoldIfAsked(std::FILE* stream, const char* format) {
  const char* at = std::getenv("HOLD_TRACE_AT");
  const char* fifo = std::getenv("HOLD_TRACE_FIFO");
  if (at == nullptr || fifo == nullptr || std::strncmp(format, at, std::strlen(at)) != 0) return;
  std::fflush(stream);
  const int fd = open(fifo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte = 0;
  [[maybe_unused]] const ssize_t ignored = read(fd, &byte, 1);
  close(fd);
}

}  // namespace

extern "C" int __vfprintf_chk(std::FILE* stream, int flag, const char* format, va_list arguments) {
  using Real = int (*)(std::FILE*, int, const char*, va_list);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__vfprintf_chk"));
  const int printed = real(stream, flag, format, arguments);
  HoldIfAsked(stream, format);
  return printed;
}

extern "C" int vfprintf(std::FILE* stream, const char* format, va_list arguments) {
  using Real = int (*)(std::FILE*, const char*, va_list);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "vfprintf"));
  const int printed = real(stream, format, arguments);
  HoldIfAsked(stream, format);
  return printed;
}
