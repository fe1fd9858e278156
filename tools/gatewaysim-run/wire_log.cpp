#include "tools/gatewaysim-run/wire_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "tools/gatewaysim-run/wire_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the relay may leave with the writer before it drops chunks: a quarter of a second of a
// relay at its fastest, and far more than a serial line carries in a run.
constexpr std::size_t kMostHeld = 1 << 20;
// A held chunk's head: its time in microseconds, its direction and its size.
constexpr std::size_t kHeadSize = sizeof(std::int64_t) + 1 + sizeof(std::uint32_t);
// What the writer waits for, once a chunk is in, before it takes the chunks held.
constexpr std::size_t kBatch = 64 << 10;
constexpr std::chrono::milliseconds kLinger{1};
// How long the lines still held at the close may take to go out.
constexpr std::chrono::seconds kCloseGrace{1};
// One write at a time: a pipe that poll() says has room takes this much without blocking.
constexpr std::size_t kPiece = PIPE_BUF;

// " 00" to " ff", so that a byte costs one copy of three characters.
struct HexPairs {
  char text[256][3];
};

HexPairs MakeHexPairs() {
  static const char kDigits[] = "0123456789abcdef";
  HexPairs pairs{};
  for (int byte = 0; byte < 256; ++byte) {
    pairs.text[byte][0] = ' ';
    pairs.text[byte][1] = kDigits[byte >> 4];
    pairs.text[byte][2] = kDigits[byte & 0xF];
  }
  return pairs;
}

void AppendLines(const std::vector<unsigned char>& held, WireDecoder& decoder, std::string& text) {
  static const HexPairs kPairs = MakeHexPairs();
  for (std::size_t at = 0; at + kHeadSize <= held.size();) {
    std::int64_t micros = 0;
    std::uint32_t size = 0;
    std::memcpy(&micros, &held[at], sizeof micros);
    const char direction = static_cast<char>(held[at + sizeof micros]);
    std::memcpy(&size, &held[at + sizeof micros + 1], sizeof size);
    at += kHeadSize;
    if (direction == '!') {
      // The lines said at a gap or at the close come after this one: not earlier in time.
      decoder.lastMicros = std::max(decoder.lastMicros, micros);
      char head[32];
      const int headSize = std::snprintf(head, sizeof head, "%010" PRId64 " ! ", micros);
      text.append(head, static_cast<std::size_t>(headSize));
      text.append(reinterpret_cast<const char*>(&held[at]), size);
      text += '\n';
      at += size;
      continue;
    }
    char head[32];
    const int headSize = std::snprintf(head, sizeof head, "%010" PRId64 " %c", micros, direction);
    text.append(head, static_cast<std::size_t>(headSize));
    const std::size_t from = text.size();
    text.resize(from + 3 * std::size_t{size} + 1);
    char* out = text.data() + from;
    for (std::uint32_t i = 0; i < size; ++i, out += 3) {
      std::memcpy(out, kPairs.text[held[at + i]], 3);
    }
    *out = '\n';
    AppendDecodedLines(decoder, micros, direction, &held[at], size, text);
    at += size;
  }
}

int MsUntil(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Writes `text` as the log takes it, waiting for room without bound until the log closes, then
// until the close's grace runs out; false when it cannot (the reader gone, a full disk, no room
// in time), with `written` what did go and `code` the errno of a failure (0 for no room in
// time, which the log's own "# ..." lines already speak of).
bool WriteText(WireLog& log, const std::string& text, std::optional<Clock::time_point>& deadline,
               std::size_t& written, int& code) {
  code = 0;
  for (std::size_t& done = written = 0; done < text.size();) {
    pollfd ready[2] = {{log.fd, POLLOUT, 0}, {log.wake.read.Get(), POLLIN, 0}};
    const int timeout = deadline ? MsUntil(*deadline) : -1;
    const int count = ::poll(ready, 2, timeout);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    if (ready[1].revents != 0) {
      char drained[16];
      [[maybe_unused]] const ssize_t ignored = ::read(ready[1].fd, drained, sizeof drained);
      if (!deadline) deadline = Clock::now() + kCloseGrace;
      continue;
    }
    if ((ready[0].revents & POLLOUT) == 0) {  // an error or a hang-up: the reader has gone
      code = EPIPE;
      return false;
    }
    const std::size_t piece = std::min(kPiece, text.size() - done);
    const ssize_t put = ::write(log.fd, text.data() + done, piece);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put == 0 || (errno != EINTR && errno != EAGAIN)) {
      code = put == 0 ? EIO : errno;
      return false;
    }
  }
  return true;
}

// Says, at once, that the log cannot be written and from which line on it is lost: the one
// `written` stopped in.
void SayLost(const WireLog& log, const std::string& text, std::size_t written, int code) {
  const std::size_t line = written == 0 ? 0 : text.rfind('\n', written - 1) + 1;
  const std::string time = text.substr(line, text.find(' ', line) - line);
  const std::string message = "gatewaysim-run: cannot write the wire log " + log.path + ": " +
                              std::strerror(code) + "; its lines from " + time +
                              " on are lost\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
}

void WriteOut(WireLog& log) {
  // A log on a pipe whose reader has gone fails its writes (EPIPE) rather than ending the run.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::vector<unsigned char> taken;
  std::string text;
  std::optional<Clock::time_point> deadline;
  WireDecoder decoder;
  bool broken = false;
  for (bool closing = false; !closing;) {
    std::size_t droppedChunks = 0;
    std::size_t droppedBytes = 0;
    {
      std::unique_lock lock(log.mutex);
      log.heard.wait(lock, [&] { return !log.held.empty() || log.closing; });
      // A moment for more to come, so that a busy line costs the relay a wake-up per batch
      // rather than one per chunk; a quiet one gets its lines a millisecond late.
      log.heard.wait_for(lock, kLinger, [&] { return log.held.size() >= kBatch || log.closing; });
      taken.clear();
      taken.swap(log.held);
      droppedChunks = std::exchange(log.droppedChunks, 0);
      droppedBytes = std::exchange(log.droppedBytes, 0);
      closing = log.closing;
    }
    if (broken) continue;
    text.clear();
    AppendLines(taken, decoder, text);
    if (droppedChunks > 0) {
      text += "# " + std::to_string(droppedBytes) + " bytes in " + std::to_string(droppedChunks) +
              " chunks not logged: the log's reader fell behind\n";
      AppendGapLines(decoder, text);
    }
    if (closing) AppendEndLines(decoder, text);
    std::size_t written = 0;
    int code = 0;
    broken = !WriteText(log, text, deadline, written, code);
    if (broken && code != 0) {
      SayLost(log, text, written, code);
      log.failed = true;
    }
  }
}

}  // namespace

bool OpenWireLog(WireLog& log, int fd, const std::string& path, std::string& error) {
  log.path = path == "-" ? "on standard error" : path;
  log.file.Reset(fd);
  log.fd = log.file.Get();
  if (!OpenPipe(log.wake, O_CLOEXEC | O_NONBLOCK)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  log.held.reserve(kMostHeld);
  log.start = Clock::now();
  log.writer = std::thread(WriteOut, std::ref(log));
  return true;
}

namespace {

void Hold(WireLog& log, char direction, const unsigned char* data, std::size_t size) {
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - log.start).count();
  const std::lock_guard lock(log.mutex);
  // Once one is dropped, so is every chunk until the writer takes what is held: the gap the
  // decoder starts afresh after lies at the end of a batch.
  if (log.droppedChunks > 0 || log.held.size() + kHeadSize + size > kMostHeld) {
    ++log.droppedChunks;
    log.droppedBytes += size;
    return;
  }
  const std::size_t before = log.held.size();
  const auto* head = reinterpret_cast<const unsigned char*>(&micros);
  log.held.insert(log.held.end(), head, head + sizeof micros);
  log.held.push_back(static_cast<unsigned char>(direction));
  const auto chunkSize = static_cast<std::uint32_t>(size);
  const auto* sizeBytes = reinterpret_cast<const unsigned char*>(&chunkSize);
  log.held.insert(log.held.end(), sizeBytes, sizeBytes + sizeof chunkSize);
  log.held.insert(log.held.end(), data, data + size);
  if (before == 0 || (before < kBatch && log.held.size() >= kBatch)) log.heard.notify_one();
}

}  // namespace

void NoteWireChunk(WireLog& log, bool toGateway, const unsigned char* data, std::size_t size) {
  Hold(log, toGateway ? '>' : '<', data, size);
}

void NoteWireFault(WireLog& log, const std::string& text) {
  Hold(log, '!', reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void CloseWireLog(WireLog& log) {
  if (!log.writer.joinable()) return;
  {
    const std::lock_guard lock(log.mutex);
    log.closing = true;
  }
  log.heard.notify_one();
  [[maybe_unused]] const ssize_t ignored = ::write(log.wake.write.Get(), "x", 1);
  log.writer.join();
  log.wake.read.Reset();
  log.wake.write.Reset();
  log.file.Reset();
  log.fd = -1;
}
