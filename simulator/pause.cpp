#include "simulator/pause.h"

#include <thread>

std::chrono::milliseconds MonotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void Pause(std::chrono::milliseconds length, const MillisecondClock& clock) {
  const std::chrono::milliseconds start = clock();
  while (clock() - start < length) {
    // Busy, but giving way at once to anything else ready to run: above all the kernel's work
    // that carries the reply just written to the host, which would otherwise wait for this
    // loop's time slice to run out, and the replies of other simulators on the machine.
    std::this_thread::yield();
  }
}
