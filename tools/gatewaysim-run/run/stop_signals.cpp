#include "tools/gatewaysim-run/run/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tools/gatewaysim-run/run/taken_signals.h"

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// For the handler, which has nothing else to reach: the write end of the pipe, and the first
// signal that came. A handler, not a mask: the relay's and the watcher's threads, made later,
// would take a signal blocked only on this one, and be ended by it.
std::atomic<int> toldThrough{-1};
std::atomic<int> firstCame{0};

void TellOfSignal(int signal) {
  const int saved = errno;
  int none = 0;
  firstCame.compare_exchange_strong(none, signal);
  const char byte = 's';
  if (const int fd = toldThrough.load(); fd >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void TakeStopSignals(StopSignals& stop) {
  TakeSignals(kStopSignals, TellOfSignal, stop.before);
  stop.taken = true;
}

void HearStopSignals(StopSignals& stop) {
  if (!OpenPipe(stop.pipe, O_CLOEXEC | O_NONBLOCK)) return;
  toldThrough = stop.pipe.write.Get();
  // One that came before the pipe was there.
  if (firstCame.load() != 0) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t ignored = ::write(stop.pipe.write.Get(), &byte, 1);
  }
}

bool StopSignalCame(const StopSignals& stop) {
  return stop.taken && firstCame.load() != 0;
}

void GiveStopSignalsBack(StopSignals& stop) {
  if (!stop.taken) return;
  GiveSignalsBack(kStopSignals, stop.before);
  stop.taken = false;
  toldThrough = -1;
  if (const int came = firstCame.exchange(0); came != 0) ::raise(came);
}
