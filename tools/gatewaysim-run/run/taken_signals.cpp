#include "tools/gatewaysim-run/run/taken_signals.h"

void TakeSignals(std::span<const int> signals, void (*handler)(int), struct sigaction* before) {
  struct sigaction taken {};
  taken.sa_handler = handler;
  taken.sa_flags = SA_RESTART;
  sigemptyset(&taken.sa_mask);
  for (std::size_t i = 0; i < signals.size(); ++i) {
    ::sigaction(signals[i], nullptr, &before[i]);
    if (before[i].sa_handler != SIG_IGN) ::sigaction(signals[i], &taken, nullptr);
  }
}

void GiveSignalsBack(std::span<const int> signals, const struct sigaction* before) {
  for (std::size_t i = 0; i < signals.size(); ++i) ::sigaction(signals[i], &before[i], nullptr);
}
