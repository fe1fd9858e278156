// A steady-clock deadline as poll() waits for it, for every waiting loop of the tools that
// wakes on an event or at a deadline, whichever comes first.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

// Milliseconds from `now` until `until`, rounded up so that a wait never ends before its
// deadline (and a deadline less than a millisecond away is still waited for, not spun on); 0
// once it has passed; at most what poll()'s int can say.
inline int MsUntil(std::chrono::steady_clock::time_point until,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (until <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}
