// What the relay leaves with the recorder: each event (a piece delivered, a note, bytes not
// held, a sync) stamped and copied into one buffer under the recorder's lock, to a bound, for
// the recorder's thread to take in batches (recorder_thread.h). The relay's side of the
// recorder: it never waits beyond the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/gatewaysim-run/records/recorder.h"

// What is held ready from the start; more is taken only when a burst needs it.
inline constexpr std::size_t kHeldAtFirst = 1 << 20;
// The batch the recorder waits for, once an event is in, before it takes what is held: a busy
// line costs the relay a wake-up per batch rather than one per piece, a quiet one its record a
// millisecond late.
inline constexpr std::size_t kBatch = 64 << 10;

enum class EventType : std::uint8_t { kDelivered, kNote, kLost, kSync };

// A held event's head: its time, type, direction and the size of what follows.
struct EventHead {
  std::int64_t micros = 0;
  EventType type = EventType::kDelivered;
  Direction direction = Direction::kToHost;
  std::uint32_t size = 0;
};

// A direction as the index of its arrays.
inline int DirectionIndex(Direction direction) {
  return static_cast<int>(direction);
}

std::int64_t MicrosSince(std::chrono::steady_clock::time_point origin);

// Holds one event as it is, stamped now, whatever the bound. Under the lock.
void AppendEvent(Recorder& recorder, EventType type, Direction direction, const void* data,
                 std::size_t size);

// Says the bytes not held before, once there is room for the words. Under the lock.
void AppendLost(Recorder& recorder);

// Holds the event, or counts its bytes not held when the bound is reached (the bytes that
// follow them too, until the recorder takes what is held). Under the lock; whether the
// recorder is to be woken.
bool HoldEvent(Recorder& recorder, EventType type, Direction direction, const void* data,
               std::size_t size);

// The event at `at` in a batch taken, and where the next begins; false past the last.
bool ReadEvent(const std::vector<unsigned char>& batch, std::size_t& at, EventHead& head,
               std::span<const unsigned char>& payload);
