// Joins two descriptors byte for byte in both directions on a thread of its own, as socat joins
// two pseudo-terminal masters into a virtual null-modem. It sleeps in poll() until there is
// something to move or it is told to stop through a pipe, so stopping takes no polling.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "plumbing/unique_fd.h"

// Hears each chunk the relay moves, on the relay's thread, before it is passed on: `from` is 0
// for bytes read from the first end, 1 for the second. It runs in the relay's path, so it must
// neither block nor take long.
using RelayObserver = std::function<void(int from, const unsigned char* data, std::size_t size)>;

struct ByteRelay {
  int ends[2] = {-1, -1};  // not ours: the caller keeps them open until StopRelay
  PipeEnds wake;           // a byte written here stops the relay
  RelayObserver observer;  // may be empty: then nothing but the relaying is done
  std::thread thread;
};

// Starts relaying between `first` and `second`, which it makes non-blocking (so that a full end
// never keeps it from hearing its stop): they are the relay's alone until it stops. False with
// `error` ("cannot make a pipe: ...") on failure. `observer`, when given, hears every chunk.
bool StartRelay(ByteRelay& relay, int first, int second, std::string& error,
                RelayObserver observer = {});

// Stops relaying and waits for the thread; does nothing to a relay that was not started.
void StopRelay(ByteRelay& relay);
