// Joins two descriptors byte for byte in both directions on a thread of its own, as socat joins
// two pseudo-terminal masters into a virtual null-modem. It sleeps in poll() until there is
// something to move or it is told to stop through a pipe, so stopping takes no polling.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "plumbing/unique_fd.h"

// Hears each chunk the relay moves, on the relay's thread, before it is passed on: `from` is 0
// for bytes read from the first end, 1 for the second. It runs in the relay's path, so it must
// neither block nor take long.
using RelayObserver = std::function<void(int from, const unsigned char* data, std::size_t size)>;

// Where a filter's bytes go: the end they are for, and the relay's stop. While a pause lasts,
// what comes from `drop` (when given) is read and thrown away, counted in `dropped`, as a line
// that is down loses it.
struct RelayPass {
  int to = -1;
  int wake = -1;
  int drop = -1;
  std::uint64_t* dropped = nullptr;
};

// Stands in the relay's path in place of the plain copy: it gets each chunk read from end
// `from` and passes on, with RelayWrite and RelayPause, what is to arrive at the other. False
// ends the relay (as RelayWrite's and RelayPause's false say it must). It runs on the relay's
// thread: while it pauses, neither direction moves.
using RelayFilter = std::function<bool(int from, const unsigned char* data, std::size_t size,
                                       const RelayPass& pass)>;

// Writes all of `data` to the pass's end, waiting for room; false when the relay is told to stop.
bool RelayWrite(const RelayPass& pass, const unsigned char* data, std::size_t size);

// Waits `pause`, or less when the relay is told to stop, which gives false.
bool RelayPause(const RelayPass& pass, std::chrono::milliseconds pause);

struct ByteRelay {
  int ends[2] = {-1, -1};  // not ours: the caller keeps them open until StopRelay
  PipeEnds wake;           // a byte written here stops the relay
  RelayObserver observer;  // may be empty: then nothing but the relaying is done
  RelayFilter filter;      // may be empty: then each chunk is passed on as it came
  std::thread thread;
};

// Starts relaying between `first` and `second`, which it makes non-blocking (so that a full end
// never keeps it from hearing its stop): they are the relay's alone until it stops. False with
// `error` ("cannot make a pipe: ...") on failure. `observer`, when given, hears every chunk;
// `filter`, when given, passes each on in the relay's place.
bool StartRelay(ByteRelay& relay, int first, int second, std::string& error,
                RelayObserver observer = {}, RelayFilter filter = {});

// Stops relaying and waits for the thread; does nothing to a relay that was not started.
void StopRelay(ByteRelay& relay);
