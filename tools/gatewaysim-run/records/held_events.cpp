#include "tools/gatewaysim-run/records/held_events.h"

#include <cstring>

namespace {

// What the relay may leave with the recorder before bytes go unrecorded: close to a second of
// a line at 10 MB/s each way, for a machine so busy that the recorder's thread waits its turn;
// a relay at full pseudo-terminal speed outruns it, and what it cannot take is said.
constexpr std::size_t kMostHeld = 16 << 20;

}  // namespace

std::int64_t MicrosSince(std::chrono::steady_clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               origin)
      .count();
}

void AppendEvent(Recorder& recorder, EventType type, Direction direction, const void* data,
                 std::size_t size) {
  const EventHead head{MicrosSince(recorder.origin), type, direction,
                       static_cast<std::uint32_t>(size)};
  const auto* bytes = reinterpret_cast<const unsigned char*>(&head);
  recorder.held.insert(recorder.held.end(), bytes, bytes + sizeof head);
  const auto* payload = static_cast<const unsigned char*>(data);
  recorder.held.insert(recorder.held.end(), payload, payload + size);
}

void AppendLost(Recorder& recorder) {
  for (const Direction direction : {Direction::kToHost, Direction::kToGateway}) {
    std::uint64_t& lost = recorder.notHeld[DirectionIndex(direction)];
    if (lost == 0) continue;
    AppendEvent(recorder, EventType::kLost, direction, &lost, sizeof lost);
    lost = 0;
  }
}

bool HoldEvent(Recorder& recorder, EventType type, Direction direction, const void* data,
               std::size_t size) {
  const std::size_t before = recorder.held.size();
  const std::size_t room = type == EventType::kDelivered ? kMostHeld : 2 * kMostHeld;
  // Once bytes go unrecorded, so do those after them until the recorder takes what is held:
  // the gap its decoding starts afresh after lies between two batches.
  const bool gap = type == EventType::kDelivered && recorder.notHeld[DirectionIndex(direction)] > 0;
  if (gap || before + 3 * sizeof(EventHead) + size > room) {
    if (type == EventType::kDelivered) recorder.notHeld[DirectionIndex(direction)] += size;
    return false;
  }
  AppendLost(recorder);
  AppendEvent(recorder, type, direction, data, size);
  return before == 0 || (before < kBatch && recorder.held.size() >= kBatch);
}

bool ReadEvent(const std::vector<unsigned char>& batch, std::size_t& at, EventHead& head,
               std::span<const unsigned char>& payload) {
  if (at + sizeof(EventHead) > batch.size()) return false;
  std::memcpy(&head, &batch[at], sizeof head);
  at += sizeof head;
  payload = std::span(batch.data() + at, head.size);
  at += head.size;
  return true;
}
