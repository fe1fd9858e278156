#include <signal.h>

#include <atomic>
#include <cerrno>

#include "tools/gatewaypeer/ending_signals.h"

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int kCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

std::atomic<const CSerial*> watched{nullptr};
struct sigaction before[kCount];

void GiveBackTheLine(int signal) {
  const int saved = errno;
  if (const CSerial* port = watched.load(); port != nullptr) port->RestoreFoundSettings();
  errno = saved;
  // SA_RESETHAND has put the default back, and the signal stays blocked until this handler
  // returns: then it ends the program as it would have, and the parent sees which it was.
  ::raise(signal);
}

}  // namespace

void RestoreLineOnEndingSignals(const CSerial& port) {
  watched = &port;
  struct sigaction action {};
  action.sa_handler = GiveBackTheLine;
  action.sa_flags = SA_RESETHAND;
  // One at a time: a second ending signal waits for the first to have restored the line.
  sigemptyset(&action.sa_mask);
  for (const int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
  for (int i = 0; i < kCount; ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &before[i]);
    // Ignored by whoever started us (nohup ignores SIGHUP): that was their choice to make.
    if (before[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kEndingSignals[i], &action, nullptr);
  }
}

void StopRestoringOnSignals() {
  for (int i = 0; i < kCount; ++i) ::sigaction(kEndingSignals[i], &before[i], nullptr);
  watched = nullptr;
}
