// A time limit that reads as one sentence in a waiting loop: `while (!limit.Expired())`.
#pragma once

#include <chrono>
#include <cstdint>

struct TimeLimit {
  // `milliseconds` of 0xFFFFFFFF (CSerial::Infinite) never expires. It does not read the clock
  // either: the reader makes five unlimited reads a packet, and the clock was a measurable part
  // of their cost.
  explicit TimeLimit(std::uint32_t milliseconds)
      : infinite(milliseconds == 0xFFFFFFFF),
        end(infinite ? std::chrono::steady_clock::time_point::max()
                     : std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {
  }

  bool Expired() const { return !infinite && std::chrono::steady_clock::now() >= end; }

  // What is left, in whole milliseconds rounded up so that a wait never ends early.
  std::uint32_t MillisecondsLeft() const {
    if (infinite) return 0xFFFFFFFF;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  bool infinite;
  std::chrono::steady_clock::time_point end;
};
