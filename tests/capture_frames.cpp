#include "tests/capture_frames.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kEnhancedPacket = 6;
constexpr std::uint32_t kTagsEnd = 0;
constexpr std::uint32_t kTagDissectorName = 12;
constexpr std::uint16_t kOptionsEnd = 0;
constexpr std::uint16_t kComment = 1;
constexpr std::uint16_t kFlags = 2;
constexpr std::uint16_t kDropCount = 4;

std::uint64_t Little(const std::string& in, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(in[at + i]);
  return value;
}

std::uint32_t Big16(const std::string& in, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[at]) << 8 |
                                    static_cast<std::uint8_t>(in[at + 1]));
}

std::size_t Padded(std::size_t size) {
  return (size + 3) & ~std::size_t{3};
}

// The exported-PDU tags from `at`, up to `end`: where the frame's own bytes start.
std::size_t ReadTags(const std::string& in, std::size_t at, std::size_t end,
                     CaptureFrameRead& frame) {
  while (at + 4 <= end) {
    const std::uint32_t code = Big16(in, at);
    const std::uint32_t length = Big16(in, at + 2);
    if (code == kTagDissectorName && at + 4 + length <= end) {
      frame.dissector = in.substr(at + 4, length);
      frame.dissector.resize(frame.dissector.find('\0') == std::string::npos
                                 ? frame.dissector.size()
                                 : frame.dissector.find('\0'));
    }
    at += 4 + length;
    if (code == kTagsEnd) break;
  }
  return at < end ? at : end;
}

void ReadOptions(const std::string& in, std::size_t at, std::size_t end, CaptureFrameRead& frame) {
  while (at + 4 <= end) {
    const auto code = static_cast<std::uint16_t>(Little(in, at, 2));
    const auto length = static_cast<std::size_t>(Little(in, at + 2, 2));
    if (code == kOptionsEnd || at + 4 + length > end) return;
    if (code == kComment) frame.comments.push_back(in.substr(at + 4, length));
    if (code == kFlags && length == 4)
      frame.flags = static_cast<std::uint32_t>(Little(in, at + 4, 4));
    if (code == kDropCount && length == 8) frame.dropped = Little(in, at + 4, 8);
    at += 4 + Padded(length);
  }
}

// An enhanced packet block of `length` at `at`, whole.
CaptureFrameRead ReadFrame(const std::string& in, std::size_t at, std::size_t length) {
  CaptureFrameRead frame;
  const std::size_t end = at + length - 4;
  frame.micros = static_cast<std::int64_t>(Little(in, at + 12, 4) << 32 | Little(in, at + 16, 4));
  const std::size_t data = at + 28;
  const std::size_t kept = std::min<std::size_t>(Little(in, at + 20, 4), end - data);
  const std::size_t bytes = ReadTags(in, data, data + kept, frame);
  frame.bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(bytes),
                     in.begin() + static_cast<std::ptrdiff_t>(data + kept));
  frame.onLine = Little(in, at + 24, 4) - (bytes - data);
  ReadOptions(in, data + Padded(kept), end, frame);
  return frame;
}

}  // namespace

std::vector<CaptureFrameRead> ReadCaptureFrames(const std::string& capture, std::string& mistake) {
  std::vector<CaptureFrameRead> frames;
  for (std::size_t at = 0; at < capture.size();) {
    const std::size_t length = at + 8 <= capture.size() ? Little(capture, at + 4, 4) : 0;
    if (length < 12 || length % 4 != 0 || length > capture.size() - at ||
        Little(capture, at + length - 4, 4) != length) {
      mistake = "the block at " + std::to_string(at) + " is broken";
      break;
    }
    if (Little(capture, at, 4) == kEnhancedPacket && length >= 32) {
      frames.push_back(ReadFrame(capture, at, length));
    }
    at += length;
  }
  return frames;
}
