// Joins two descriptors byte for byte in both directions on a thread of its own, as socat joins
// two pseudo-terminal masters into a virtual null-modem. It sleeps in poll() until there is
// something to move or it is told to stop through a pipe, so stopping takes no polling.
#pragma once

#include <string>
#include <thread>

#include "plumbing/unique_fd.h"

struct ByteRelay {
  int ends[2] = {-1, -1};  // not ours: the caller keeps them open until StopRelay
  PipeEnds wake;           // a byte written here stops the relay
  std::thread thread;
};

// Starts relaying between `first` and `second`, which it makes non-blocking (so that a full end
// never keeps it from hearing its stop): they are the relay's alone until it stops. False with
// `error` ("cannot make a pipe: ...") on failure.
bool StartRelay(ByteRelay& relay, int first, int second, std::string& error);

// Stops relaying and waits for the thread; does nothing to a relay that was not started.
void StopRelay(ByteRelay& relay);
