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

namespace {

// How long an end that reads as hung up (a pseudo-terminal master whose slave nobody holds)
// is left out of the wait before it is looked at again: it would otherwise wake poll() at once,
// over and over.
constexpr std::chrono::milliseconds kHungUpRest{10};

using Clock = std::chrono::steady_clock;

// Writes all of `data` to `to`, waiting for room as long as the relay is not told to stop;
// false when it is, or when `to` is gone (what is left is dropped, as a line drops it).
bool WriteAll(int to, int wake, const unsigned char* data, ssize_t size) {
  for (ssize_t done = 0; done < size;) {
    const ssize_t put = ::write(to, data + done, static_cast<std::size_t>(size - done));
    if (put > 0) {
      done += put;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || errno != EAGAIN) return true;
    pollfd ready[2] = {{to, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return false;
    if (ready[1].revents != 0) return false;
    if ((ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  }
  return true;
}

// Milliseconds until `until`, rounded up, at least 1.
int MsUntil(Clock::time_point until, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return left > 0 ? static_cast<int>(left) : 1;
}

void Relay(const ByteRelay& relay) {
  const int wake = relay.wake.read.Get();
  Clock::time_point restUntil[2] = {};
  for (;;) {
    const auto now = Clock::now();
    pollfd ready[3] = {{relay.ends[0], POLLIN, 0}, {relay.ends[1], POLLIN, 0}, {wake, POLLIN, 0}};
    int timeout = -1;
    for (int i = 0; i < 2; ++i) {
      if (now >= restUntil[i]) continue;
      ready[i].fd = -1;  // poll() passes over it
      const int left = MsUntil(restUntil[i], now);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(ready, 3, timeout) < 0 && errno != EINTR) return;
    if (ready[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (ready[i].revents == 0) continue;
      ssize_t got = -1;
      unsigned char buffer[4096];
      if ((ready[i].revents & POLLIN) != 0) {
        got = ::read(relay.ends[i], buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      }
      if (got > 0) {
        if (relay.observer) relay.observer(i, buffer, static_cast<std::size_t>(got));
        if (relay.filter) {
          if (!relay.filter(i, buffer, static_cast<std::size_t>(got),
                            RelayPass{relay.ends[1 - i], wake})) {
            return;
          }
        } else if (!WriteAll(relay.ends[1 - i], wake, buffer, got)) {
          return;
        }
      } else {
        restUntil[i] = Clock::now() + kHungUpRest;
      }
    }
  }
}

}  // namespace

bool RelayWrite(const RelayPass& pass, const unsigned char* data, std::size_t size) {
  return WriteAll(pass.to, pass.wake, data, static_cast<ssize_t>(size));
}

bool RelayPause(const RelayPass& pass, std::chrono::milliseconds pause) {
  const auto until = Clock::now() + pause;
  Clock::time_point restUntil{};
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    // An end that reads as hung up is rested, as the relay rests it.
    const int drop = now >= restUntil ? pass.drop : -1;
    pollfd ready[2] = {{pass.wake, POLLIN, 0}, {drop, POLLIN, 0}};
    const int wait = drop < 0 && pass.drop >= 0
                         ? std::min(MsUntil(until, now), MsUntil(restUntil, now))
                         : MsUntil(until, now);
    const int count = ::poll(ready, 2, wait);
    if (count < 0 && errno != EINTR) return false;
    if (count > 0 && ready[0].revents != 0) return false;
    if (count > 0 && ready[1].revents != 0) {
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

bool StartRelay(ByteRelay& relay, int first, int second, std::string& error, RelayObserver observer,
                RelayFilter filter) {
  if (!OpenPipe(relay.wake, O_CLOEXEC)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  for (const int end : {first, second}) {
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  }
  relay.ends[0] = first;
  relay.ends[1] = second;
  relay.observer = std::move(observer);
  relay.filter = std::move(filter);
  relay.thread = std::thread(Relay, std::cref(relay));
  return true;
}

void StopRelay(ByteRelay& relay) {
  if (!relay.thread.joinable()) return;
  [[maybe_unused]] const ssize_t ignored = ::write(relay.wake.write.Get(), "x", 1);
  relay.thread.join();
  relay.wake.read.Reset();
  relay.wake.write.Reset();
}
