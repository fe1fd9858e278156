// What the run's end says of the simulator's trace: whether the --log file may be cut short,
// and what a failed run shows of it.
#pragma once

#include <string>

#include "tools/gatewaysim-run/records/simulator_trace.h"

// The simulator writes the log itself, and says nothing when it cannot: what can be known of
// that is known only at the end. True, once it is said, when the trace in the log `path` may be
// cut short.
bool TraceCutShort(const SimulatorTrace& trace, const std::string& path);

// Whether a failed run shows its trace: a temporary one, whose place nobody else knows; with
// --serve, a --log file too, since the client that started the serve hears of the run only
// through us. Never a pipe or a terminal, which cannot be read back.
bool TraceShownOnFailure(const SimulatorTrace& trace, bool serve);

// What a failed run says of its trace, as it says it on standard error: that it is empty, or
// where it is and its ends (its start-up's errors first, when it begins with them, then its
// last 40 lines, as they are). Where it is: `log`, the --log path as given, or the fresh name a
// temporary trace is kept under, which it is given here.
std::string TraceOfFailedRun(const SimulatorTrace& trace, const std::string& log);
