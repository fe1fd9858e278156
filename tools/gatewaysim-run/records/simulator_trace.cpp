#include "tools/gatewaysim-run/records/simulator_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "tools/gatewaysim-run/files/random_name.h"

namespace {

// How much of the log's end is read at a time, and at most in all: a log of any size, even one
// line without an end, costs no more than this.
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kMostShown = 1 << 20;
// How much of its start is looked at for the start-up's error lines: a handful of short lines.
constexpr std::size_t kStartRead = 4096;
// How many fresh names are tried before giving up: each is taken only by someone planting it.
constexpr int kNameTries = 100;

const char kErrorLine[] = "Win32 Error Code: ";

std::string TemporaryDirectory() {
  std::error_code failed;
  const auto directory = std::filesystem::temp_directory_path(failed);
  return failed ? "/tmp" : directory.string();
}

off_t LogSize(const SimulatorTrace& log) {
  struct stat status {};
  return ::fstat(log.fd, &status) == 0 ? status.st_size : 0;
}

// `size` bytes from `at`, or fewer where the log ends.
std::string ReadAt(const SimulatorTrace& log, off_t at, std::size_t size) {
  std::string text(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(log.fd, text.data() + done, size - done, at + off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  text.resize(done);
  return text;
}

// Where the last `count` lines of `text` start (the last one whether or not it has its line
// end), or npos when `text` may not hold all of them.
std::size_t StartOfLastLines(const std::string& text, int count) {
  std::size_t from = text.size();
  for (int lines = 0; lines < count && from > 0; ++lines) {
    const std::size_t previous = from >= 2 ? text.rfind('\n', from - 2) : std::string::npos;
    if (previous == std::string::npos) return std::string::npos;
    from = previous + 1;
  }
  return from;
}

int LinesIn(const std::string& text) {
  const auto ends = std::count(text.begin(), text.end(), '\n');
  return static_cast<int>(ends) + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

bool OpenSimulatorTrace(SimulatorTrace& log, int fd, std::string& error) {
  if (fd >= 0) {
    log.fd = fd;
    return true;
  }
  log.temporary = true;
  log.fd = ::open(TemporaryDirectory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (log.fd < 0) error = std::string("cannot make a temporary log: ") + std::strerror(errno);
  return log.fd >= 0;
}

bool SimulatorTraceFileSystemFull(const SimulatorTrace& log) {
  // Only a file's: a pipe's or a terminal's file system has no room to speak of, always 0.
  struct stat file {};
  struct statvfs room {};
  return log.fd >= 0 && ::fstat(log.fd, &file) == 0 && S_ISREG(file.st_mode) &&
         ::fstatvfs(log.fd, &room) == 0 && room.f_bavail == 0;
}

bool SimulatorTraceIsEmpty(const SimulatorTrace& log) {
  return LogSize(log) == 0;
}

std::string KeepSimulatorTrace(const SimulatorTrace& log) {
  // The open file is given its name in one step, and linkat never replaces: a name someone
  // else took first, in whatever way, is passed over for another.
  const std::string self = "/proc/self/fd/" + std::to_string(log.fd);
  for (int i = 0; i < kNameTries; ++i) {
    const std::string name =
        TemporaryDirectory() + "/gatewaysim-run-" + UnguessableSuffix() + ".log";
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

std::string StartUpErrors(const SimulatorTrace& log) {
  const std::string start = ReadAt(log, 0, kStartRead);
  std::size_t end = 0;
  while (start.compare(end, sizeof kErrorLine - 1, kErrorLine) == 0) {
    const std::size_t lineEnd = start.find('\n', end);
    if (lineEnd == std::string::npos) break;
    end = lineEnd + 1;
  }
  return start.substr(0, end);
}

TraceExcerpt ExcerptOfSimulatorTrace(const SimulatorTrace& log, int lines) {
  TraceExcerpt excerpt;
  const off_t size = LogSize(log);
  // Back from the end, a chunk at a time, until the last `lines` lines are in.
  std::string last;
  off_t at = size;
  std::size_t from = std::string::npos;
  while (at > 0 && last.size() < kMostShown) {
    const std::size_t step = std::min<std::size_t>(kChunk, static_cast<std::size_t>(at));
    at -= static_cast<off_t>(step);
    last.insert(0, ReadAt(log, at, step));
    if ((from = StartOfLastLines(last, lines)) != std::string::npos) break;
  }
  if (from == std::string::npos) from = 0;
  const off_t lastStart = at + static_cast<off_t>(from);
  const std::string errors = StartUpErrors(log);
  if (!errors.empty() && lastStart <= static_cast<off_t>(errors.size())) {
    // The start-up's errors and the last lines meet: all of it, a few lines, is shown at once.
    excerpt.last = ReadAt(log, 0, static_cast<std::size_t>(size));
  } else {
    excerpt.startUpErrors = errors;
    excerpt.last = last.substr(from);
  }
  excerpt.lastLines = LinesIn(excerpt.last);
  return excerpt;
}

void CloseSimulatorTrace(SimulatorTrace& log) {
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
}
