#include "tools/gatewaysim-run/run/serve_input.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

RequestInput OpenRequestInput() {
  RequestInput input;
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0) return input;
  if (S_ISSOCK(status.st_mode)) {
    input.fd = STDIN_FILENO;
    input.socket = true;
  } else if (S_ISFIFO(status.st_mode)) {
    input.own.Reset(::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    input.fd = input.own.Valid() ? input.own.Get() : STDIN_FILENO;
  }
  return input;
}

ssize_t ReadRequestInput(const RequestInput& input, char* into, std::size_t size) {
  const ssize_t got =
      input.socket ? ::recv(input.fd, into, size, MSG_DONTWAIT) : ::read(input.fd, into, size);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  // A read that fails otherwise is an input that has ended for us.
  return got < 0 ? 0 : got;
}
