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

// The hold's pipe, for a wait of the pass's direction: none while it holds the relay itself.
int HoldFd(const RelayPass& pass) {
  return pass.relay == nullptr || pass.holding ? -1 : pass.relay->hold.read.Get();
}

// The other direction holds the relay: this one waits, touching no end, until the hold ends.
void LetGo(ByteRelay& relay, int self) {
  std::unique_lock lock(relay.mutex);
  if (relay.holder < 0 || relay.holder == self) return;
  relay.parked[self] = true;
  relay.changed.notify_all();
  relay.changed.wait(lock, [&relay] { return relay.holder < 0; });
  relay.parked[self] = false;
}

// Writes all of `data` to the pass's end, waiting for room as long as the relay is not told to
// stop; false when it is, or when `to` is gone (what is left is dropped, as a line drops it).
bool WriteAll(const RelayPass& pass, const unsigned char* data, ssize_t size) {
  const int hold = HoldFd(pass);
  for (ssize_t done = 0; done < size;) {
    if (!RelayEndStands(pass)) return true;
    const auto left = static_cast<std::size_t>(size - done);
    const ssize_t put = pass.relay != nullptr && pass.relay->deliver && !pass.raw
                            ? pass.relay->deliver(pass.from, pass.to, data + done, left)
                            : ::write(pass.to, data + done, left);
    if (put > 0) {
      done += put;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || errno != EAGAIN) return true;
    pollfd ready[3] = {{pass.to, POLLOUT, 0}, {pass.wake, POLLIN, 0}, {hold, POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0 && errno != EINTR) return false;
    if (ready[1].revents != 0) return false;
    if (ready[2].revents != 0) {
      LetGo(*pass.relay, pass.from);
      continue;
    }
    if ((ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  }
  return true;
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
    if (got <= 0) return;
    const RelayPass pass{relay.ends[1 - self],       relay.wake.read.Get(), -1, nullptr, &relay,
                         self, relay.generation[1 - self], false};
    if (relay.filter ? !relay.filter(self, buffer, static_cast<std::size_t>(got), pass)
                     : !WriteAll(pass, buffer, got)) {
      return;
    }
  }
}

// Moves what end `self` sends to the other end, until told to stop.
void RelayDirection(ByteRelay& relay, int self) {
  const int wake = relay.wake.read.Get();
  const int hold = relay.hold.read.Get();
  Clock::time_point restUntil{};
  for (;;) {
    const auto now = Clock::now();
    // Replaced only while this direction has let go: read again after every wait.
    const int source = relay.ends[self];
    pollfd ready[3] = {
        {now >= restUntil ? source : -1, POLLIN, 0}, {wake, POLLIN, 0}, {hold, POLLIN, 0}};
    const int timeout = now >= restUntil || source < 0 ? -1 : MsUntil(restUntil, now);
    if (::poll(ready, 3, timeout) < 0 && errno != EINTR) break;
    if (ready[1].revents != 0) break;
    if (ready[2].revents != 0) {
      LetGo(relay, self);
      continue;
    }
    if (ready[0].revents == 0) continue;
    ssize_t got = -1;
    unsigned char buffer[4096];
    if ((ready[0].revents & POLLIN) != 0) {
      got = ::read(source, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    if (got <= 0) {
      restUntil = Clock::now() + kHungUpRest;
      continue;
    }
    const RelayPass pass{relay.ends[1 - self],       wake, -1, nullptr, &relay, self,
                         relay.generation[1 - self], false};
    if (relay.filter ? !relay.filter(self, buffer, static_cast<std::size_t>(got), pass)
                     : !WriteAll(pass, buffer, got)) {
      break;
    }
  }
  // Whether the stop came while the direction waited for bytes or while a piece was on its way.
  pollfd stop{wake, POLLIN, 0};
  if (::poll(&stop, 1, 0) == 1) PassOnWhatIsLeft(relay, self);
  const std::lock_guard lock(relay.mutex);
  relay.ended[self] = true;
  relay.changed.notify_all();
}

}  // namespace

bool RelayEndStands(const RelayPass& pass) {
  return pass.relay == nullptr || pass.relay->generation[1 - pass.from] == pass.generation;
}

bool RelayWrite(const RelayPass& pass, const unsigned char* data, std::size_t size) {
  return WriteAll(pass, data, static_cast<ssize_t>(size));
}

bool RelayPause(const RelayPass& pass, std::chrono::milliseconds pause) {
  return RelayPauseUntil(pass, -1, pause);
}

bool RelayPauseUntil(const RelayPass& pass, int event, std::chrono::milliseconds pause) {
  const auto until = Clock::now() + pause;
  const int hold = HoldFd(pass);
  Clock::time_point restUntil{};
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    // An end that reads as hung up is rested, as the relay rests it.
    const int drop = now >= restUntil ? pass.drop : -1;
    pollfd ready[4] = {
        {pass.wake, POLLIN, 0}, {drop, POLLIN, 0}, {hold, POLLIN, 0}, {event, POLLIN, 0}};
    const int wait = drop < 0 && pass.drop >= 0
                         ? std::min(MsUntil(until, now), MsUntil(restUntil, now))
                         : MsUntil(until, now);
    const int count = ::poll(ready, 4, wait);
    if (count < 0 && errno != EINTR) return false;
    if (count <= 0) continue;
    if (ready[0].revents != 0) return false;
    if (ready[3].revents != 0) return true;
    if (ready[2].revents != 0) LetGo(*pass.relay, pass.from);
    if (ready[1].revents != 0) {
      unsigned char lost[4096];
      const ssize_t got = ::read(drop, lost, sizeof lost);
      if (got > 0 && pass.dropped != nullptr) *pass.dropped += static_cast<std::uint64_t>(got);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        restUntil = Clock::now() + kHungUpRest;
      }
    }
  }
  return true;
}

RelayWaited RelayWaitUntil(const RelayPass& pass, Clock::time_point until, bool orSource) {
  const int hold = HoldFd(pass);
  // An end that reads as hung up is not waited on: it would wake the wait at once, over and over.
  int source = orSource && pass.relay != nullptr ? pass.relay->ends[pass.from] : -1;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return RelayWaited::kDue;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
    pollfd ready[3] = {{pass.wake, POLLIN, 0}, {hold, POLLIN, 0}, {source, POLLIN, 0}};
    const int count = ::ppoll(ready, 3, &wait, nullptr);
    if (count < 0 && errno != EINTR) return RelayWaited::kStop;
    if (count <= 0) continue;
    if (ready[0].revents != 0) return RelayWaited::kStop;
    if (ready[1].revents != 0) {
      LetGo(*pass.relay, pass.from);
      // Replaced, maybe, while it let go.
      if (source >= 0) source = pass.relay->ends[pass.from];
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

RelayPass HoldRelay(const RelayPass& pass, RelayHold& hold) {
  RelayPass held = pass;
  held.holding = true;
  if (pass.relay == nullptr) return held;
  ByteRelay& relay = *pass.relay;
  const int self = pass.from;
  std::unique_lock lock(relay.mutex);
  // The other direction may hold it already: this one lets go meanwhile.
  if (relay.holder >= 0) {
    relay.parked[self] = true;
    relay.changed.notify_all();
    relay.changed.wait(lock, [&relay] { return relay.holder < 0; });
    relay.parked[self] = false;
  }
  relay.holder = self;
  hold.relay = &relay;
  [[maybe_unused]] const ssize_t ignored = ::write(relay.hold.write.Get(), "x", 1);
  // Every wait of the other direction hears the pipe; one that has ended holds nothing.
  relay.changed.wait(lock,
                     [&relay, self] { return relay.parked[1 - self] || relay.ended[1 - self]; });
  return held;
}

RelayHold::~RelayHold() {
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
