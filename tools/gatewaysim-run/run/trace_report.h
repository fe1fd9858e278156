// What the run's end says of the simulator's trace: whether the --log file may be cut short,
// and what a failed run shows of a temporary trace.
#pragma once

#include <string>

#include "tools/gatewaysim-run/records/simulator_trace.h"

// The simulator writes the log itself, and says nothing when it cannot: what can be known of
// that is known only at the end. True, once it is said, when the trace in the log `path` may be
// cut short.
bool TraceCutShort(const SimulatorTrace& trace, const std::string& path);

// For a failed run: that the trace is empty, or where it is kept and its ends (its start-up's
// errors first, when it begins with them, then its last 40 lines).
void ShowTraceOfFailedRun(const SimulatorTrace& trace);
