#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "serial/standard_streams.h"

void KeepStandardStreamsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // The lowest free descriptor is the one that is missing, as the lower ones are open.
    // NOLINTNEXTLINE(android-cloexec-open): a standard stream, which what we start inherits.
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}
