#pragma once

#include <chrono>

#include "serial/serial.h"
#include "simulator/pause.h"
#include "simulator/random_source.h"

// How long the gateway holds the line still after each reply.
inline constexpr std::chrono::milliseconds ReplyPause{15000};

// The pause and its clock, replaceable so that tests need not wait out the real one.
struct ReplyTiming {
  std::chrono::milliseconds pause = ReplyPause;
  MillisecondClock clock = MonotonicMilliseconds;
};

// Answers a query that has just been read: the acknowledgement byte, then a data packet from a
// newly drawn mote with four readings, all traced; then the pause. Bytes that arrive during the
// pause wait in the port's input queue.
void ReplyToQuery(CSerial& port, RandomSource& random, const ReplyTiming& timing);
