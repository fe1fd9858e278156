#include "plumbing/byte_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "plumbing/deadline.h"

namespace {

// How long an end that reads as hung up (a pseudo-terminal master whose slave nobody holds)
// is left out of the wait before it is looked at again: it would otherwise wake poll() at once,
// over and over.
constexpr std::chrono::milliseconds kHungUpRest{10};

using Clock = std::chrono::steady_clock;

// The hold's pipe, for a wait of the context's direction: none while it holds the relay itself.
int HoldFd(const WriteContext& context) {
  return context.relay == nullptr || context.holding ? -1 : context.relay->hold.read.Get();
}

// The other direction holds the relay: this one waits, touching no end, until it is released.
void ParkUntilReleased(ByteRelay& relay, std::unique_lock<std::mutex>& lock, int self) {
  if (relay.holder < 0 || relay.holder == self) return;
  relay.parked[self] = true;
  relay.changed.notify_all();
  relay.changed.wait(lock, [&relay] { return relay.holder < 0; });
  relay.parked[self] = false;
}

void ParkWhileHeld(ByteRelay& relay, int self) {
  std::unique_lock lock(relay.mutex);
  ParkUntilReleased(relay, lock, self);
}

// Writes all of `data` to the context's end, waiting for room as long as the relay is not told to
// stop; false when it is, or when `to` is gone (what is left is dropped, as a line drops it).
bool WriteAll(const WriteContext& context, const unsigned char* data, ssize_t size) {
  const int hold = HoldFd(context);
  for (ssize_t done = 0; done < size;) {
    if (!RelayEndStands(context)) return true;
    const auto left = static_cast<std::size_t>(size - done);
    const ssize_t put = context.relay != nullptr && context.relay->deliver && !context.raw
                            ? context.relay->deliver(context.from, context.to, data + done, left)
                            : ::write(context.to, data + done, left);
    if (put > 0) {
      done += put;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || errno != EAGAIN) return true;
    pollfd ready[3] = {{context.to, POLLOUT, 0}, {context.wake, POLLIN, 0}, {hold, POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0 && errno != EINTR) return false;
    if (ready[1].revents != 0) return false;
    if (ready[2].revents != 0) {
      ParkWhileHeld(*context.relay, context.from);
      continue;
    }
    if ((ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  }
  return true;
}

// Passes a chunk read from end `self` on to the other end, through the filter when there is
// one: false when the direction is to end.
bool PassOn(ByteRelay& relay, int self, const unsigned char* data, std::size_t size) {
  const WriteContext context{relay.ends[1 - self],
                             relay.wake.read.Get(),
                             -1,
                             nullptr,
                             &relay,
                             self,
                             relay.generation[1 - self],
                             false};
  return relay.filter ? relay.filter(self, data, size, context)
                      : WriteAll(context, data, static_cast<ssize_t>(size));
}

// How much of what an end had already sent is still passed on once the relay is told to stop.
constexpr int kReadsAfterTheStop = 16;

// Told to stop: what the end had already sent, and the relay had not yet taken (a paced line
// takes a piece only once the last has had its wire time), is taken and passed on, as a port's
// close sends what was written to it. Bounded, so that a sender that keeps on writing cannot
// hold the stop; the filter and the writes see the stop, so nothing waits on the way.
void PassOnWhatIsLeft(ByteRelay& relay, int self) {
  const int source = relay.ends[self];
  if (source < 0) return;
  for (int reads = 0; reads < kReadsAfterTheStop; ++reads) {
    unsigned char buffer[4096];
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !PassOn(relay, self, buffer, static_cast<std::size_t>(got))) return;
  }
}

// What one wait of a direction for its end's bytes came to.
enum class Heard { kChunk, kNothingYet, kStop };

// Waits for what end `self` sends, and reads it into `buffer`; while the other direction holds
// the relay, this one parks first. An end that reads as hung up (a pseudo-terminal master whose
// slave nobody holds) would wake poll() at once, over and over: it is rested until `restUntil`.
Heard AwaitChunk(ByteRelay& relay, int self, unsigned char (&buffer)[4096], ssize_t& got,
                 Clock::time_point& restUntil) {
  const auto now = Clock::now();
  // Replaced only while this direction has parked: read again after every wait.
  const int source = relay.ends[self];
  pollfd ready[3] = {{now >= restUntil ? source : -1, POLLIN, 0},
                     {relay.wake.read.Get(), POLLIN, 0},
                     {relay.hold.read.Get(), POLLIN, 0}};
  const int timeout = now >= restUntil || source < 0 ? -1 : MsUntil(restUntil, now);
  if (::poll(ready, 3, timeout) < 0 && errno != EINTR) return Heard::kStop;
  if (ready[1].revents != 0) return Heard::kStop;
  if (ready[2].revents != 0) {
    ParkWhileHeld(relay, self);
    return Heard::kNothingYet;
  }
  if (ready[0].revents == 0) return Heard::kNothingYet;
  got = -1;
  if ((ready[0].revents & POLLIN) != 0) {
    got = ::read(source, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Heard::kNothingYet;
  }
  if (got > 0) return Heard::kChunk;
  restUntil = Clock::now() + kHungUpRest;
  return Heard::kNothingYet;
}

// Moves what end `self` sends to the other end, until told to stop.
void RelayDirection(ByteRelay& relay, int self) {
  Clock::time_point restUntil{};
  unsigned char buffer[4096];
  for (;;) {
    ssize_t got = 0;
    const Heard heard = AwaitChunk(relay, self, buffer, got, restUntil);
    if (heard == Heard::kStop) break;
    if (heard == Heard::kChunk && !PassOn(relay, self, buffer, static_cast<std::size_t>(got))) {
      break;
    }
  }
  // Whether the stop came while the direction waited for bytes or while a piece was on its way.
  pollfd stop{relay.wake.read.Get(), POLLIN, 0};
  if (::poll(&stop, 1, 0) == 1) PassOnWhatIsLeft(relay, self);
  const std::lock_guard lock(relay.mutex);
  relay.ended[self] = true;
  relay.changed.notify_all();
}

// Reads and throws away what came from a pause's `drop` end, counting it; an end that reads as
// hung up is rested until `restUntil`, as the relay rests it.
void ThrowAwayDropped(const WriteContext& context, Clock::time_point& restUntil) {
  unsigned char lost[4096];
  const ssize_t got = ::read(context.drop, lost, sizeof lost);
  if (got > 0 && context.dropped != nullptr) *context.dropped += static_cast<std::uint64_t>(got);
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    restUntil = Clock::now() + kHungUpRest;
  }
}

}  // namespace

bool RelayEndStands(const WriteContext& context) {
  return context.relay == nullptr ||
         context.relay->generation[1 - context.from] == context.generation;
}

bool RelayWrite(const WriteContext& context, const unsigned char* data, std::size_t size) {
  return WriteAll(context, data, static_cast<ssize_t>(size));
}

bool RelayPause(const WriteContext& context, std::chrono::milliseconds pause) {
  return RelayPauseUntil(context, -1, pause);
}

bool RelayPauseUntil(const WriteContext& context, int event, std::chrono::milliseconds pause) {
  const auto until = Clock::now() + pause;
  const int hold = HoldFd(context);
  Clock::time_point restUntil{};
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    const int drop = now >= restUntil ? context.drop : -1;
    pollfd ready[4] = {
        {context.wake, POLLIN, 0}, {drop, POLLIN, 0}, {hold, POLLIN, 0}, {event, POLLIN, 0}};
    const int wait = drop < 0 && context.drop >= 0
                         ? std::min(MsUntil(until, now), MsUntil(restUntil, now))
                         : MsUntil(until, now);
    const int count = ::poll(ready, 4, wait);
    if (count < 0 && errno != EINTR) return false;
    if (count <= 0) continue;
    if (ready[0].revents != 0) return false;
    if (ready[3].revents != 0) return true;
    if (ready[2].revents != 0) ParkWhileHeld(*context.relay, context.from);
    if (ready[1].revents != 0) ThrowAwayDropped(context, restUntil);
  }
  return true;
}

RelayWaited RelayWaitUntil(const WriteContext& context, Clock::time_point until, bool orSource) {
  const int hold = HoldFd(context);
  // An end that reads as hung up is not waited on: it would wake the wait at once, over and over.
  int source = orSource && context.relay != nullptr ? context.relay->ends[context.from] : -1;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return RelayWaited::kDue;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
    pollfd ready[3] = {{context.wake, POLLIN, 0}, {hold, POLLIN, 0}, {source, POLLIN, 0}};
    const int count = ::ppoll(ready, 3, &wait, nullptr);
    if (count < 0 && errno != EINTR) return RelayWaited::kStop;
    if (count <= 0) continue;
    if (ready[0].revents != 0) return RelayWaited::kStop;
    if (ready[1].revents != 0) {
      ParkWhileHeld(*context.relay, context.from);
      // Replaced, maybe, while it was parked.
      if (source >= 0) source = context.relay->ends[context.from];
      continue;
    }
    if ((ready[2].revents & POLLIN) != 0) return RelayWaited::kSourceReadable;
    if (ready[2].revents != 0) source = -1;
  }
}

bool StartRelay(ByteRelay& relay, int first, int second, std::string& error, RelayDeliver deliver,
                RelayFilter filter) {
  if (!OpenPipe(relay.wake, O_CLOEXEC) || !OpenPipe(relay.hold, O_CLOEXEC | O_NONBLOCK)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    relay.wake.read.Reset();
    relay.wake.write.Reset();
    return false;
  }
  for (const int end : {first, second}) {
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  }
  relay.ends[0] = first;
  relay.ends[1] = second;
  relay.deliver = std::move(deliver);
  relay.filter = std::move(filter);
  relay.threads[0] = std::thread(RelayDirection, std::ref(relay), 0);
  relay.threads[1] = std::thread(RelayDirection, std::ref(relay), 1);
  return true;
}

void StopRelay(ByteRelay& relay) {
  if (!relay.threads[0].joinable()) return;
  [[maybe_unused]] const ssize_t ignored = ::write(relay.wake.write.Get(), "x", 1);
  for (std::thread& thread : relay.threads) thread.join();
  relay.wake.read.Reset();
  relay.wake.write.Reset();
  relay.hold.read.Reset();
  relay.hold.write.Reset();
}

WriteContext HoldOtherDirection(const WriteContext& context, OtherDirectionHold& hold) {
  WriteContext held = context;
  held.holding = true;
  if (context.relay == nullptr) return held;
  ByteRelay& relay = *context.relay;
  const int self = context.from;
  std::unique_lock lock(relay.mutex);
  // The other direction may hold this one already: it parks until released.
  ParkUntilReleased(relay, lock, self);
  relay.holder = self;
  hold.relay = &relay;
  [[maybe_unused]] const ssize_t ignored = ::write(relay.hold.write.Get(), "x", 1);
  // Every wait of the other direction hears the pipe; one that has ended holds nothing.
  relay.changed.wait(lock,
                     [&relay, self] { return relay.parked[1 - self] || relay.ended[1 - self]; });
  return held;
}

OtherDirectionHold::~OtherDirectionHold() {
  if (relay == nullptr) return;
  const std::lock_guard lock(relay->mutex);
  unsigned char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::read(relay->hold.read.Get(), &byte, 1);
  relay->holder = -1;
  relay->changed.notify_all();
}

void ReplaceRelayEnd(ByteRelay& relay, int end, int fd) {
  const std::lock_guard lock(relay.mutex);
  relay.ends[end] = fd;
  // What came from the old end is of the old line as much as what was for it.
  ++relay.generation[0];
  ++relay.generation[1];
}
