#include <signal.h>

#include <atomic>
#include <cerrno>

#include "tools/gatewaypeer/ending_signals.h"

namespace {

// Every signal that can be caught and whose default ends the program, so that only SIGKILL
// leaves the line as it was set. The faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS)
// are left to their default: the faulting instruction would only raise them again, and a
// sanitizer's own handler tells more than a line given back.
constexpr int kEndingSignals[] = {
    SIGINT,    SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGABRT,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kFixed = sizeof kEndingSignals / sizeof kEndingSignals[0];
// The real-time signals end the program too; how many there are is known only when it runs.
constexpr int kMostRealTime = 64;

std::atomic<const CSerial*> watched{nullptr};
struct sigaction before[kFixed + kMostRealTime];

// The ending signals, fixed ones first, in `signals`; how many.
int EndingSignals(int (&signals)[kFixed + kMostRealTime]) {
  int count = 0;
  for (const int signal : kEndingSignals) signals[count++] = signal;
  for (int signal = SIGRTMIN; signal <= SIGRTMAX && count < kFixed + kMostRealTime; ++signal) {
    signals[count++] = signal;
  }
  return count;
}

void RestoreTheLine(int signal) {
  const int saved = errno;
  if (const CSerial* port = watched.load(); port != nullptr) port->RestoreOriginalSettings();
  errno = saved;
  // SA_RESETHAND has put the default back, and the signal stays blocked until this handler
  // returns: then it ends the program as it would have, and the parent sees which it was.
  ::raise(signal);
}

}  // namespace

void RestoreLineOnEndingSignals(const CSerial& port) {
  watched = &port;
  struct sigaction action {};
  action.sa_handler = RestoreTheLine;
  action.sa_flags = SA_RESETHAND;
  int signals[kFixed + kMostRealTime];
  const int count = EndingSignals(signals);
  // One at a time: a second ending signal waits for the first to have restored the line.
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < count; ++i) sigaddset(&action.sa_mask, signals[i]);
  for (int i = 0; i < count; ++i) {
    ::sigaction(signals[i], nullptr, &before[i]);
    // Ignored by whoever started us (nohup ignores SIGHUP): that was their choice to make.
    if (before[i].sa_handler == SIG_IGN) continue;
    ::sigaction(signals[i], &action, nullptr);
  }
}

void StopRestoringOnSignals() {
  int signals[kFixed + kMostRealTime];
  const int count = EndingSignals(signals);
  for (int i = 0; i < count; ++i) ::sigaction(signals[i], &before[i], nullptr);
  watched = nullptr;
}
