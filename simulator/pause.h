#pragma once

#include <chrono>
#include <functional>

// Elapsed time in milliseconds; only differences between two readings mean anything.
using MillisecondClock = std::function<std::chrono::milliseconds()>;

// A monotonic clock: wall-clock changes neither shorten nor stretch a pause.
std::chrono::milliseconds MonotonicMilliseconds();

// Returns once `length` has passed on `clock`. Polls without sleeping: the simulated gateway is
// busy for the whole pause and services nothing else meanwhile. The core it keeps busy is
// still there for other programs that are ready to run.
void Pause(std::chrono::milliseconds length, const MillisecondClock& clock);
