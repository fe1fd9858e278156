// The stop signals (SIGTERM, SIGINT, SIGHUP), taken over first thing, before even the options are
// read: a --serve told to stop at any moment, while it starts up included, then ends as told
// rather than by the signal. Each that comes is told through a pipe that a wait hears as it hears
// everything else. A run with a command gives them back at once, and one that came meanwhile
// ends it as it would have.
#pragma once

#include <signal.h>

#include "plumbing/unique_fd.h"

struct StopSignals {
  PipeEnds pipe;  // reads as ready once one has come
  struct sigaction before[3] = {};
  bool taken = false;
};

// Points the stop signals at a handler of ours (those ignored by whoever started us stay
// ignored). Opens nothing: the caller's descriptors are listed after it.
void TakeStopSignals(StopSignals& stop);

// Makes the pipe they are told through: one that came before it was there is told through it
// at once. Without a pipe (none could be made) one that comes is still seen by StopSignalCame.
void HearStopSignals(StopSignals& stop);

// Whether one has come.
bool StopSignalCame(const StopSignals& stop);

// Puts the dispositions back; the first stop signal that came while they were ours is raised
// again, and ends us as it would have.
void GiveStopSignalsBack(StopSignals& stop);
