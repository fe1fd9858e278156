// The simulator as the run waits for it: until it holds its end of the line, and whether it has
// ended once the command has.
#pragma once

#include <string>

#include "plumbing/spawn.h"
#include "tools/gatewaysim-run/line/null_modem.h"
#include "tools/gatewaysim-run/records/simulator_trace.h"

// Waits until the simulator holds its end of the line; false, with `error`, if it ends, reports
// an error in setting the line up (a line that never opened would only give corrupt-packet
// lines, endlessly), or is too slow (10 s).
bool WaitForSimulator(const NullModem& modem, const SpawnedSimulator& simulator,
                      const SimulatorTrace& trace, std::string& error);

// How the simulator ended, if it has: "" while it runs. One that has just died and is not yet
// waited for by its watcher counts too (the command may have ended because it died).
std::string SimulatorEnd(const SpawnedSimulator& simulator);
