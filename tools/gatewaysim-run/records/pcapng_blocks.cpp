#include "tools/gatewaysim-run/records/pcapng_blocks.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr std::uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescriptionType = 1;
constexpr std::uint32_t kInterfaceStatisticsType = 5;
constexpr std::uint32_t kEnhancedPacketType = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr std::uint16_t kEndOfOptions = 0;
constexpr std::uint16_t kComment = 1;
constexpr std::uint16_t kShbUserApplication = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfDescription = 3;
constexpr std::uint16_t kEpbFlags = 2;
constexpr std::uint16_t kEpbDropCount = 4;
constexpr std::uint16_t kIsbStartTime = 2;
constexpr std::uint16_t kIsbEndTime = 3;
constexpr std::uint16_t kIsbIfReceived = 4;
constexpr std::uint16_t kIsbIfDropped = 5;

constexpr std::uint16_t kExportedPduEnd = 0;
constexpr std::uint16_t kExportedPduDissectorName = 12;

std::size_t Padded(std::size_t size) {
  return (size + 3) & ~std::size_t{3};
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value));
  Put16(out, static_cast<std::uint16_t>(value >> 16));
}

void Put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}

void PutBigEndian16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void PutPaddedBytes(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
  out.insert(out.end(), data, data + size);
  out.resize(out.size() + Padded(size) - size, 0);
}

void PutOption(std::vector<std::uint8_t>& out, std::uint16_t code, const std::uint8_t* data,
               std::size_t size) {
  Put16(out, code);
  Put16(out, static_cast<std::uint16_t>(size));
  PutPaddedBytes(out, data, size);
}

void PutTextOption(std::vector<std::uint8_t>& out, std::uint16_t code, const std::string& text) {
  // An option's length is 16 bits: a longer text is cut, never a broken block.
  const std::size_t size = text.size() < 0xFFFC ? text.size() : 0xFFFC;
  PutOption(out, code, reinterpret_cast<const std::uint8_t*>(text.data()), size);
}

void PutNumberOption(std::vector<std::uint8_t>& out, std::uint16_t code, std::uint64_t value,
                     std::size_t size) {
  Put16(out, code);
  Put16(out, static_cast<std::uint16_t>(size));
  if (size == 4) {
    Put32(out, static_cast<std::uint32_t>(value));
  } else {
    Put64(out, value);
  }
}

// A time as pcapng has it: the upper 32 bits, then the lower.
void PutTime(std::vector<std::uint8_t>& out, std::int64_t micros) {
  const auto value = static_cast<std::uint64_t>(micros);
  Put32(out, static_cast<std::uint32_t>(value >> 32));
  Put32(out, static_cast<std::uint32_t>(value));
}

void PutTimeOption(std::vector<std::uint8_t>& out, std::uint16_t code, std::int64_t micros) {
  Put16(out, code);
  Put16(out, 8);
  PutTime(out, micros);
}

void PutEndOfOptions(std::vector<std::uint8_t>& out) {
  Put16(out, kEndOfOptions);
  Put16(out, 0);
}

// Starts a block of `type` at the end of `out`; EndBlock fills in its length, both times.
std::size_t BeginBlock(std::vector<std::uint8_t>& out, std::uint32_t type) {
  const std::size_t start = out.size();
  Put32(out, type);
  Put32(out, 0);
  return start;
}

void EndBlock(std::vector<std::uint8_t>& out, std::size_t start) {
  const auto length = static_cast<std::uint32_t>(out.size() + 4 - start);
  Put32(out, length);
  for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

}  // namespace

void AppendSectionHeader(std::vector<std::uint8_t>& out, const std::string& application) {
  const std::size_t start = BeginBlock(out, kSectionHeaderType);
  Put32(out, kByteOrderMagic);
  Put16(out, 1);  // version 1.0
  Put16(out, 0);
  Put64(out, ~std::uint64_t{0});  // the section's length is not known: it grows as the run goes
  PutTextOption(out, kShbUserApplication, application);
  PutEndOfOptions(out);
  EndBlock(out, start);
}

void AppendInterfaceDescription(std::vector<std::uint8_t>& out, const std::string& name,
                                const std::string& description) {
  const std::size_t start = BeginBlock(out, kInterfaceDescriptionType);
  Put16(out, kUpperPduLinkType);
  Put16(out, 0);
  Put32(out, 0);  // no snapshot length: every frame is whole
  PutTextOption(out, kIfName, name);
  PutTextOption(out, kIfDescription, description);
  PutEndOfOptions(out);
  EndBlock(out, start);
}

std::size_t UpperPduFrameSize(const std::string& dissector, const CaptureFrame& frame) {
  // Type, length, interface, time, both lengths; the tags; the bytes; the flags, the drop
  // count, the comments and the options' end; the length again.
  std::size_t size = 28 + 4 + Padded(dissector.size()) + 4 + Padded(frame.bytes.size()) + 8;
  if (frame.dropped > 0) size += 12;
  for (const std::string& comment : frame.comments) {
    size += 4 + Padded(comment.size() < 0xFFFC ? comment.size() : 0xFFFC);
  }
  return size + 4 + 4;
}

void AppendUpperPduFrame(std::vector<std::uint8_t>& out, const std::string& dissector,
                         const CaptureFrame& frame) {
  // The name's tag, padded, and the tags' end.
  const std::size_t tagsSize = 4 + Padded(dissector.size()) + 4;
  const std::size_t start = BeginBlock(out, kEnhancedPacketType);
  const auto kept = static_cast<std::uint32_t>(tagsSize + frame.bytes.size());
  const std::uint64_t onLine = tagsSize + std::max<std::uint64_t>(frame.onLine, frame.bytes.size());
  Put32(out, 0);  // interface 0
  PutTime(out, frame.micros);
  Put32(out, kept);
  Put32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(onLine, 0xFFFFFFFF)));
  PutBigEndian16(out, kExportedPduDissectorName);
  PutBigEndian16(out, static_cast<std::uint16_t>(Padded(dissector.size())));
  PutPaddedBytes(out, reinterpret_cast<const std::uint8_t*>(dissector.data()), dissector.size());
  PutBigEndian16(out, kExportedPduEnd);
  PutBigEndian16(out, 0);
  PutPaddedBytes(out, frame.bytes.data(), frame.bytes.size());
  PutNumberOption(out, kEpbFlags, static_cast<std::uint32_t>(frame.direction), 4);
  if (frame.dropped > 0) PutNumberOption(out, kEpbDropCount, frame.dropped, 8);
  for (const std::string& comment : frame.comments) PutTextOption(out, kComment, comment);
  PutEndOfOptions(out);
  EndBlock(out, start);
}

void AppendInterfaceStatistics(std::vector<std::uint8_t>& out, std::int64_t startMicros,
                               std::int64_t micros, std::uint64_t received, std::uint64_t dropped) {
  const std::size_t start = BeginBlock(out, kInterfaceStatisticsType);
  Put32(out, 0);
  PutTime(out, micros);
  PutTimeOption(out, kIsbStartTime, startMicros);
  PutTimeOption(out, kIsbEndTime, micros);
  PutNumberOption(out, kIsbIfReceived, received, 8);
  PutNumberOption(out, kIsbIfDropped, dropped, 8);
  PutEndOfOptions(out);
  EndBlock(out, start);
}
