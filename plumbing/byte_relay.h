// Joins two descriptors byte for byte in both directions, as socat joins two pseudo-terminal
// masters into a virtual null-modem: a thread for each direction, so that what holds one (a
// pause a filter makes, a slow reader at its end) never holds the other. Each sleeps in poll()
// until there is something to move or it is told to stop through a pipe, so stopping takes no
// polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "plumbing/unique_fd.h"

// Puts bytes on the end `to`, in the relay's place, and does what must go with their arrival
// (records it): one write(2) of at most `size` bytes of `data`, whose result (and errno) it
// gives back. `from` is 0 for bytes read from the first end, 1 for the second. It is the one
// place where bytes reach the receiving end, so that what it does with them is as sure as their
// arrival; it runs on the thread of direction `from` and must never block.
using RelayDeliver =
    std::function<long(int from, int to, const unsigned char* data, std::size_t size)>;

struct ByteRelay;

// The context of a filter's writes: the end its bytes are for, and the relay's stop. While a
// pause lasts, what comes from `drop` (when given) is read and thrown away, counted in
// `dropped`, as a line that is down loses it. The rest says whose writes they are: `relay` and
// `from`, the direction; the ends' `generation` when the chunk was read (bytes read before an
// end was replaced are lost, as on a line that went); `holding` while the direction holds the
// other still (HoldOtherDirection).
struct WriteContext {
  int to = -1;
  int wake = -1;
  int drop = -1;
  std::uint64_t* dropped = nullptr;
  ByteRelay* relay = nullptr;  // none: writes of nobody's, that nothing can hold
  int from = -1;
  unsigned generation = 0;
  bool holding = false;
  bool raw = false;  // written past the relay's deliver: the filter records what it writes
};

// Stands in the relay's path in place of the plain copy: it gets each chunk read from end
// `from` and passes on, with RelayWrite and RelayPause, what is to arrive at the other. False
// ends its direction (as RelayWrite's and RelayPause's false, the relay's stop, say it must).
// It runs on the thread of
// direction `from`: while it pauses, that direction alone stands still; calls for the two
// directions may overlap.
using RelayFilter = std::function<bool(int from, const unsigned char* data, std::size_t size,
                                       const WriteContext& context)>;

// Whether the context's end is still the one its chunk was read for (not replaced meanwhile, as
// a line that went down and came back): RelayWrite loses what is for one that is not.
bool RelayEndStands(const WriteContext& context);

// Writes all of `data` to the context's end, waiting for room; false when the relay is told to
// stop.
bool RelayWrite(const WriteContext& context, const unsigned char* data, std::size_t size);

// Waits `pause`, or less when the relay is told to stop, which gives false.
bool RelayPause(const WriteContext& context, std::chrono::milliseconds pause);
// The same, ending early (true) once `event` is readable as well.
bool RelayPauseUntil(const WriteContext& context, int event, std::chrono::milliseconds pause);

// What RelayWaitUntil heard first.
enum class RelayWaited { kDue, kSourceReadable, kStop };

// Waits until `until`, to the nanosecond however near (no rounding to milliseconds), or, with
// `orSource`, until the context's own direction has more to read; when the other direction
// holds this one meanwhile, it parks, as in every wait of the relay's.
RelayWaited RelayWaitUntil(const WriteContext& context, std::chrono::steady_clock::time_point until,
                           bool orSource);

struct ByteRelay {
  int ends[2] = {-1, -1};  // not ours: the caller keeps them open until StopRelay
  PipeEnds wake;           // a byte written here stops the relay
  PipeEnds hold;           // a byte here while one direction holds the other: that one parks
  RelayDeliver deliver;    // may be empty: then the bytes are written and nothing else is done
  RelayFilter filter;      // may be empty: then each chunk is passed on as it came
  // Guarded by `mutex`: which direction holds the other (-1: none), whether each has parked
  // (off the ends until the hold ends) or ended, and how often an end was replaced (counted for
  // both, as a chunk from either may be of the old line).
  std::mutex mutex;
  std::condition_variable changed;
  int holder = -1;
  bool parked[2] = {false, false};
  bool ended[2] = {false, false};
  unsigned generation[2] = {0, 0};
  std::thread threads[2];  // thread i moves what end i sends
};

// Starts relaying between `first` and `second`, which it makes non-blocking (so that a full end
// never keeps it from hearing its stop): they are the relay's alone until it stops. False with
// `error` ("cannot make a pipe: ...") on failure. `deliver`, when given, puts every piece on its
// end; `filter`, when given, passes each chunk on in the relay's place.
bool StartRelay(ByteRelay& relay, int first, int second, std::string& error,
                RelayDeliver deliver = {}, RelayFilter filter = {});

// Stops relaying and waits for the threads; does nothing to a relay that was not started.
void StopRelay(ByteRelay& relay);

// Holds the other direction still, for a filter that is to replace an end (ReplaceRelayEnd):
// that direction is out of every wait on the ends (parked, touching no end), and stays so until
// the hold is released, when the OtherDirectionHold ends. It returns the context to write with
// meanwhile, whose own waits do not park. A line that goes down carries nothing either way. Of
// two directions that each hold at once, the second parks until the first has released.
struct OtherDirectionHold {
  ByteRelay* relay = nullptr;
  OtherDirectionHold() = default;
  OtherDirectionHold(const OtherDirectionHold&) = delete;
  OtherDirectionHold& operator=(const OtherDirectionHold&) = delete;
  ~OtherDirectionHold();  // releases the other direction
};
WriteContext HoldOtherDirection(const WriteContext& context, OtherDirectionHold& hold);

// Puts `fd` (-1: none), non-blocking as StartRelay makes its ends, in the place of end `end`,
// under a hold: what was on its way to the old one, or from it (read, not yet passed on), is
// lost.
void ReplaceRelayEnd(ByteRelay& relay, int end, int fd);
