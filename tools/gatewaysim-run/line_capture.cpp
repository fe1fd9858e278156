#include "tools/gatewaysim-run/line_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "tools/gatewaysim-run/pcapng_blocks.h"

namespace {

using Clock = std::chrono::steady_clock;

// The blocks the relay may leave with the writer before it drops frames: thousands of frames,
// far more than a serial line carries while a reader catches up.
constexpr std::size_t kMostHeld = 1 << 20;
// Faults waiting for the frame that carries their byte (a long run outside any packet may
// gather many): those beyond are counted on that frame in one comment.
constexpr std::size_t kMostFaultsWaiting = 256;
constexpr std::size_t kBatch = 64 << 10;
constexpr std::chrono::milliseconds kLinger{1};
constexpr std::chrono::seconds kCloseGrace{1};
constexpr std::size_t kPiece = PIPE_BUF;
const char* const kDissector = "gatewaysim";

std::int64_t NowMicros(const LineCapture& capture) {
  return capture.startMicros +
         std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - capture.start)
             .count();
}

// Holds one frame's block for the writer, or counts it dropped. Under the lock.
void HoldFrame(LineCapture& capture, CaptureFrame& frame) {
  ++capture.frames;
  frame.dropped = capture.droppedUnsaid;
  if (capture.held.size() + UpperPduFrameSize(kDissector, frame) > kMostHeld) {
    ++capture.dropped;
    ++capture.droppedUnsaid;
    return;
  }
  capture.droppedUnsaid = 0;
  const std::size_t before = capture.held.size();
  AppendUpperPduFrame(capture.held, kDissector, frame);
  if (capture.started && (before == 0 || (before < kBatch && capture.held.size() >= kBatch))) {
    capture.heard.notify_one();
  }
}

FrameDirection Direction(int index) {
  return index == 1 ? FrameDirection::kOutbound : FrameDirection::kInbound;
}

// The faults that the bytes before `end` carry, as the frame's comments.
std::vector<std::string> TakeFaults(CaptureDirection& direction, std::uint64_t end) {
  std::vector<std::string> comments;
  std::size_t taken = 0;
  for (; taken < direction.faults.size() && direction.faults[taken].at < end; ++taken) {
    comments.push_back(std::move(direction.faults[taken].text));
  }
  direction.faults.erase(direction.faults.begin(),
                         direction.faults.begin() + static_cast<std::ptrdiff_t>(taken));
  if (direction.faultsNotKept > 0 && direction.faults.empty()) {
    comments.push_back(std::to_string(std::exchange(direction.faultsNotKept, 0)) +
                       " more faults, not noted one by one");
  }
  return comments;
}

// The units decoded so far in direction `index`, as frames. Under the lock.
void HoldUnits(LineCapture& capture, int index) {
  CaptureDirection& direction = capture.directions[index];
  for (const StreamUnit& unit : capture.units) {
    CaptureFrame frame;
    // A unit that ended before the latest chunk (a run outside any packet, ended by the start
    // of what came next) had its last byte in the chunk before.
    frame.micros =
        unit.end > direction.chunkBegin ? direction.chunkMicros : direction.lastChunkMicros;
    frame.direction = Direction(index);
    frame.comments = TakeFaults(direction, unit.end);
    frame.bytes = UnitBytes(unit);
    frame.onLine = unit.end - unit.begin;
    HoldFrame(capture, frame);
  }
  capture.units.clear();
}

void EndUnits(LineCapture& capture, int index) {
  EndStream(capture.directions[index].decoder, capture.units);
  HoldUnits(capture, index);
}

void HoldEvent(LineCapture& capture, int index, std::int64_t micros,
               std::vector<std::string> comments) {
  CaptureFrame frame;
  frame.micros = micros;
  frame.direction = Direction(index);
  frame.comments = std::move(comments);
  HoldFrame(capture, frame);
}

// The fault's words without the direction that the wire log puts first ("< ", "> ").
std::string WithoutDirection(const std::string& text) {
  if (text.size() > 2 && (text[0] == '<' || text[0] == '>') && text[1] == ' ') {
    return text.substr(2);
  }
  return text;
}

int MsUntil(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void Say(const std::string& message) {
  std::fprintf(stderr, "gatewaysim-run: %s\n", message.c_str());
}

// Writes `bytes` as the file takes them, waiting for room without bound until the capture
// closes, then until the close's grace runs out; false, said, when it cannot.
bool WriteBytes(LineCapture& capture, const std::vector<std::uint8_t>& bytes,
                std::optional<Clock::time_point>& deadline) {
  for (std::size_t done = 0; done < bytes.size();) {
    pollfd ready[2] = {{capture.file.Get(), POLLOUT, 0}, {capture.wake.read.Get(), POLLIN, 0}};
    const int count = ::poll(ready, 2, deadline ? MsUntil(*deadline) : -1);
    if (count < 0 && errno == EINTR) continue;
    if (count == 0) {
      Say("the capture " + capture.path +
          " is not complete: its reader did not take the last frames within 1 s of the end");
      return false;
    }
    if (count < 0) {
      Say("cannot wait to write the capture " + capture.path + ": " + std::strerror(errno));
      return false;
    }
    if (ready[1].revents != 0) {
      char drained[16];
      [[maybe_unused]] const ssize_t ignored = ::read(ready[1].fd, drained, sizeof drained);
      if (!deadline) deadline = Clock::now() + kCloseGrace;
      continue;
    }
    const std::size_t piece = std::min(kPiece, bytes.size() - done);
    const ssize_t put = (ready[0].revents & POLLOUT) != 0
                            ? ::write(capture.file.Get(), bytes.data() + done, piece)
                            : -1;
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    const int error = put == 0 ? EIO : ((ready[0].revents & POLLOUT) != 0 ? errno : EPIPE);
    Say("cannot write the capture " + capture.path + ": " + std::strerror(error) +
        "; the line's frames from here on are not in it");
    return false;
  }
  return true;
}

void WriteOut(LineCapture& capture) {
  // A capture on a FIFO whose reader has gone fails its writes (EPIPE) rather than ending the
  // run.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::vector<std::uint8_t> taken;
  std::optional<Clock::time_point> deadline;
  bool broken = false;
  for (bool closing = false; !closing;) {
    {
      std::unique_lock lock(capture.mutex);
      capture.heard.wait(lock, [&] { return !capture.held.empty() || capture.closing; });
      // A moment for more to come, as the wire log waits: a wake-up per batch, not per frame.
      capture.heard.wait_for(lock, kLinger,
                             [&] { return capture.held.size() >= kBatch || capture.closing; });
      taken.clear();
      taken.swap(capture.held);
      closing = capture.closing;
    }
    if (broken) continue;
    if (!WriteBytes(capture, taken, deadline)) {
      broken = true;
      const std::lock_guard lock(capture.mutex);
      capture.failed = true;
    }
  }
}

}  // namespace

bool OpenLineCapture(LineCapture& capture, int fd, const std::string& path, std::string& error) {
  capture.file.Reset(fd);
  if (!OpenPipe(capture.wake, O_CLOEXEC | O_NONBLOCK)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    capture.file.Reset();
    return false;
  }
  capture.path = path;
  capture.held.reserve(kMostHeld);
  capture.start = Clock::now();
  capture.startMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  return true;
}

void StartLineCapture(LineCapture& capture, const std::string& name,
                      const std::string& description) {
  if (!capture.file.Valid() || capture.writer.joinable()) return;
  std::vector<std::uint8_t> header;
  AppendSectionHeader(header, "gatewaysim-run " GATEWAYSIM_VERSION);
  AppendInterfaceDescription(header, name, description);
  {
    const std::lock_guard lock(capture.mutex);
    capture.held.insert(capture.held.begin(), header.begin(), header.end());
    capture.started = true;
  }
  capture.writer = std::thread(WriteOut, std::ref(capture));
}

void NoteCaptureChunk(LineCapture& capture, bool toGateway, const unsigned char* data,
                      std::size_t size) {
  const int index = toGateway ? 1 : 0;
  const std::int64_t micros = NowMicros(capture);
  const std::lock_guard lock(capture.mutex);
  CaptureDirection& direction = capture.directions[index];
  direction.lastChunkMicros = direction.chunkMicros;
  direction.chunkMicros = micros;
  direction.chunkBegin = direction.decoder.offset;
  PushBytes(direction.decoder, std::span(data, size), capture.units);
  HoldUnits(capture, index);
}

void NoteCaptureFault(LineCapture& capture, bool toGateway, const std::string& text,
                      std::size_t intoNextChunk) {
  const std::int64_t micros = NowMicros(capture);
  const std::lock_guard lock(capture.mutex);
  CaptureDirection& direction = capture.directions[toGateway ? 1 : 0];
  if (direction.faults.size() >= kMostFaultsWaiting) {
    ++direction.faultsNotKept;
    return;
  }
  direction.faults.push_back(
      {direction.decoder.offset + intoNextChunk, micros, WithoutDirection(text)});
}

void NoteCaptureLineEvent(LineCapture& capture, bool toGateway, const std::string& text) {
  const std::int64_t micros = NowMicros(capture);
  const std::lock_guard lock(capture.mutex);
  EndUnits(capture, 0);
  EndUnits(capture, 1);
  HoldEvent(capture, toGateway ? 1 : 0, micros, {WithoutDirection(text)});
}

void CloseLineCapture(LineCapture& capture) {
  if (!capture.file.Valid()) return;
  // A run that ended before its line was made still leaves a capture Wireshark opens.
  if (!capture.writer.joinable()) StartLineCapture(capture, "gatewaysim-run", "no line was made");
  {
    const std::lock_guard lock(capture.mutex);
    for (int index = 0; index < 2; ++index) {
      EndUnits(capture, index);
      // Faults on bytes that never came (a byte lost at the very end).
      CaptureDirection& direction = capture.directions[index];
      while (!direction.faults.empty()) {
        const std::int64_t micros = direction.faults.front().micros;
        HoldEvent(capture, index, micros, TakeFaults(direction, direction.faults.front().at + 1));
      }
    }
    // The statistics go last whatever the bound: they are what counts the frames dropped.
    AppendInterfaceStatistics(capture.held, capture.startMicros, NowMicros(capture), capture.frames,
                              capture.dropped);
    capture.closing = true;
  }
  capture.heard.notify_one();
  [[maybe_unused]] const ssize_t ignored = ::write(capture.wake.write.Get(), "x", 1);
  capture.writer.join();
  capture.wake.read.Reset();
  capture.wake.write.Reset();
  capture.file.Reset();
}

bool LineCaptureFailed(LineCapture& capture) {
  const std::lock_guard lock(capture.mutex);
  return capture.failed;
}
