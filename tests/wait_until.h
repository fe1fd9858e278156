// The one way a test waits: for a condition, with a deadline, never for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

// Checks `done` until it holds (true) or `timeout` has run out (false, after one last check).
// Between checks it sleeps `step`; a `done` that waits by itself (a poll on a descriptor) can
// take 0.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds step = 1ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
  }
}
