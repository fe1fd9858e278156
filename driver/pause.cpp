#include "driver/pause.h"

std::chrono::milliseconds MonotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void Pause(std::chrono::milliseconds length, const MillisecondClock& clock) {
  const std::chrono::milliseconds start = clock();
  while (clock() - start < length) {
  }
}
