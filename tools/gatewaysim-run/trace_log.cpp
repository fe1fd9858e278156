#include "tools/gatewaysim-run/trace_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

std::string TemporaryDirectory() {
  std::error_code failed;
  const auto directory = std::filesystem::temp_directory_path(failed);
  return failed ? "/tmp" : directory.string();
}

}  // namespace

bool OpenTraceLog(TraceLog& log, const std::string& path, std::string& error) {
  if (!path.empty()) {
    log.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log.fd < 0) error = "cannot open the log " + path + ": " + std::strerror(errno);
    return log.fd >= 0;
  }
  log.temporary = true;
  log.fd = ::open(TemporaryDirectory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (log.fd < 0) error = std::string("cannot make a temporary log: ") + std::strerror(errno);
  return log.fd >= 0;
}

std::string KeepTraceLog(const TraceLog& log) {
  std::string name = TemporaryDirectory() + "/gatewaysim-run-XXXXXX.log";
  // A name of our own, then the log in its place.
  const int placeholder = ::mkstemps(name.data(), 4);
  if (placeholder < 0) return "";
  ::close(placeholder);
  ::unlink(name.c_str());
  const std::string self = "/proc/self/fd/" + std::to_string(log.fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return "";
  return name;
}

std::string LastLines(const TraceLog& log, int count) {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  for (ssize_t got; (got = ::pread(log.fd, buffer, sizeof buffer, at)) > 0; at += got) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Each step back takes in one more line, the last one whether or not it has its line end.
  std::size_t from = text.size();
  for (int lines = 0; from > 0 && lines < count; ++lines) {
    const std::size_t previous = from >= 2 ? text.rfind('\n', from - 2) : std::string::npos;
    from = previous == std::string::npos ? 0 : previous + 1;
  }
  return text.substr(from);
}

void CloseTraceLog(TraceLog& log) {
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
}
