// The signals a run takes over from whoever started it while it needs them, and gives back.
#pragma once

#include <signal.h>

#include <span>

// Points each of `signals` at `handler`, keeping what each was in `before` (one for each). One
// that whoever started us ignores (nohup) stays ignored.
void TakeSignals(std::span<const int> signals, void (*handler)(int), struct sigaction* before);

// Puts back what TakeSignals kept: from then on a signal ends us as it would have, at once.
void GiveSignalsBack(std::span<const int> signals, const struct sigaction* before);
