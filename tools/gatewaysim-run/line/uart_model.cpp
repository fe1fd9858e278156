#include "tools/gatewaysim-run/line/uart_model.h"

#include <algorithm>

namespace {

// Nanoseconds since the line's start times ticks a second exceed 64 bits within hours.
__extension__ typedef __int128 Wide;

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr int kStartBit = 0;
constexpr int kFirstStopBit = 9;

std::int64_t TicksPerSecond(const UartLine& line) {
  return 2 * static_cast<std::int64_t>(std::max<std::uint32_t>(line.sender.baud, 1)) *
         std::max<std::uint32_t>(line.receiver.baud, 1);
}

std::int64_t SenderBit(const UartLine& line) {
  return 2 * static_cast<std::int64_t>(std::max<std::uint32_t>(line.receiver.baud, 1));
}

// Half of one of the receiver's bits.
std::int64_t ReceiverHalfBit(const UartLine& line) {
  return std::max<std::uint32_t>(line.sender.baud, 1);
}

std::int64_t FrameTicks(const UartLine& line) {
  return (kFirstStopBit + line.sender.stopBits) * SenderBit(line);
}

std::int64_t ToTicks(const UartLine& line, std::int64_t ns, bool roundUp) {
  const Wide scaled = static_cast<Wide>(ns - line.originNs) * TicksPerSecond(line);
  Wide ticks = scaled / kNsPerSecond;
  if (roundUp && ticks * kNsPerSecond < scaled) ++ticks;
  if (!roundUp && ticks * kNsPerSecond > scaled) --ticks;
  return static_cast<std::int64_t>(ticks);
}

// The first nanosecond at or after `ticks`.
std::int64_t ToNs(const UartLine& line, std::int64_t ticks) {
  const Wide scaled = static_cast<Wide>(ticks) * kNsPerSecond;
  const std::int64_t perSecond = TicksPerSecond(line);
  Wide ns = scaled / perSecond;
  if (ns * perSecond < scaled) ++ns;
  return line.originNs + static_cast<std::int64_t>(ns);
}

// Bit `k` of a frame (0 the start bit, 1 to 8 the data, then the stop bits): 1 for high.
int BitLevel(const UartFrame& frame, int k) {
  if (k == kStartBit) return 0;
  if (k < kFirstStopBit) return (frame.byte >> (k - 1)) & 1;
  return 1;
}

// The first frame that ends after `t`, or the end.
std::deque<UartFrame>::const_iterator FrameFrom(const UartLine& line, std::int64_t t) {
  const std::int64_t length = FrameTicks(line);
  return std::upper_bound(
      line.frames.begin(), line.frames.end(), t,
      [length](std::int64_t at, const UartFrame& frame) { return at < frame.start + length; });
}

int LevelAt(const UartLine& line, std::int64_t t) {
  const auto frame = FrameFrom(line, t);
  if (frame == line.frames.end() || frame->start > t) return 1;  // idle
  return BitLevel(*frame, static_cast<int>((t - frame->start) / SenderBit(line)));
}

// The first falling edge at or after `from` among the frames sent: a start bit, or a data bit
// low after one high. False when there is none.
bool NextFallingEdge(const UartLine& line, std::int64_t from, std::int64_t& edge) {
  const std::int64_t bit = SenderBit(line);
  for (auto frame = FrameFrom(line, from); frame != line.frames.end(); ++frame) {
    for (int k = kStartBit; k < kFirstStopBit; ++k) {
      const bool falls =
          k == kStartBit || (BitLevel(*frame, k - 1) == 1 && BitLevel(*frame, k) == 0);
      const std::int64_t at = frame->start + k * bit;
      if (falls && at >= from) {
        edge = at;
        return true;
      }
    }
  }
  return false;
}

// Whether the line is high anywhere from `a` to `b`, both included.
bool HighWithin(const UartLine& line, std::int64_t a, std::int64_t b) {
  const std::int64_t bit = SenderBit(line);
  const std::int64_t length = FrameTicks(line);
  std::int64_t cursor = a;
  for (auto frame = FrameFrom(line, a); frame != line.frames.end() && cursor <= b; ++frame) {
    if (frame->start > cursor) return true;  // idle between frames
    const std::int64_t end = std::min(b, frame->start + length - 1);
    for (int k = static_cast<int>((cursor - frame->start) / bit); frame->start + k * bit <= end;
         ++k) {
      if (BitLevel(*frame, k) == 1) return true;
    }
    cursor = frame->start + length;
  }
  return cursor <= b;
}

// The sample of the receiver's bit `k` of a frame whose start bit fell at `edge`.
std::int64_t Sample(const UartLine& line, std::int64_t edge, int k) {
  return edge + (2 * k + 1) * ReceiverHalfBit(line);
}

}  // namespace

void UartSetUp(UartLine& line, const UartSender& sender, const UartReceiver& receiver,
               std::int64_t nowNs) {
  if (line.started && line.sender == sender && line.receiver == receiver) return;
  const std::int64_t origin = line.started ? std::max(nowNs, UartFreeAtNs(line)) : nowNs;
  line.sender = sender;
  line.receiver = receiver;
  line.originNs = origin;
  line.freeAt = 0;
  line.huntFrom = 0;
  line.frames.clear();
  line.started = true;
}

std::int64_t UartSend(UartLine& line, unsigned char byte, std::int64_t notBeforeNs,
                      std::uint64_t idleFrames) {
  if (line.sender.baud == 0) return UartFreeAtNs(line);
  const std::int64_t start = std::max(line.freeAt, ToTicks(line, notBeforeNs, true)) +
                             static_cast<std::int64_t>(idleFrames) * FrameTicks(line);
  line.frames.push_back({start, byte});
  line.freeAt = start + FrameTicks(line);
  return ToNs(line, line.freeAt);
}

void UartIdle(UartLine& line, std::uint64_t idleFrames, std::int64_t notBeforeNs) {
  if (line.sender.baud == 0) return;
  line.freeAt = std::max(line.freeAt, ToTicks(line, notBeforeNs, true)) +
                static_cast<std::int64_t>(idleFrames) * FrameTicks(line);
}

std::int64_t UartFreeAtNs(const UartLine& line) {
  return ToNs(line, line.freeAt);
}

void UartHear(UartLine& line, std::int64_t knownNs, std::vector<UartHeard>& heard) {
  // A frame sent back to back begins where the last one ends, so a sample there waits for what
  // follows, unless the line is known to idle past it.
  const std::int64_t known = knownNs > UartFreeAtNs(line)
                                 ? std::max(line.freeAt, ToTicks(line, knownNs, false))
                                 : line.freeAt;
  if (line.receiver.baud == 0 || line.sender.baud == 0) {
    line.frames.clear();
    line.huntFrom = std::max(line.huntFrom, known);
    return;
  }
  const UartReceiver& receiver = line.receiver;
  for (std::int64_t edge = 0; NextFallingEdge(line, line.huntFrom, edge);) {
    const std::int64_t check = Sample(line, edge, kStartBit);
    if (check >= known) break;
    if (LevelAt(line, check) == 1) {
      line.huntFrom = check + 1;  // a false start
      continue;
    }
    const std::int64_t stop = Sample(line, edge, kFirstStopBit);
    if (stop >= known) break;
    unsigned data = 0;
    for (int k = 1; k < kFirstStopBit; ++k) {
      data |= static_cast<unsigned>(LevelAt(line, Sample(line, edge, k))) << (k - 1);
    }
    line.huntFrom = stop;
    const std::int64_t at = ToNs(line, stop);
    if (LevelAt(line, stop) == 1) {
      heard.push_back({at, static_cast<unsigned char>(data)});
    } else if (data == 0 && !HighWithin(line, edge, stop)) {
      if (!receiver.ignbrk && !receiver.brkint) heard.push_back({at, 0});
    } else if (!receiver.inpck) {
      heard.push_back({at, static_cast<unsigned char>(data)});
    } else if (!receiver.ignpar) {
      heard.push_back({at, 0});
    }
  }
  // What ended before the hunt's place can hold no edge or sample still to come.
  const std::int64_t length = FrameTicks(line);
  while (!line.frames.empty() && line.frames.front().start + length <= line.huntFrom) {
    line.frames.pop_front();
  }
  if (line.frames.empty()) line.huntFrom = std::max(line.huntFrom, known);
}

bool UartWaiting(const UartLine& line, std::int64_t& decidedNs) {
  if (line.receiver.baud == 0 || line.sender.baud == 0) return false;
  std::int64_t edge = 0;
  if (!NextFallingEdge(line, line.huntFrom, edge)) return false;
  // Past the stop bit's sample, and past the line's end, so that UartHear can tell.
  decidedNs = std::max(ToNs(line, Sample(line, edge, kFirstStopBit) + 1), UartFreeAtNs(line) + 1);
  return true;
}
