#pragma once

#include <sys/types.h>

#include <string>

// A gatewaysim started on one end of a virtual null-modem.
struct SpawnedSimulator {
  pid_t pid = -1;
  // Held open by us for the whole run, so the line stays up while the simulator starts (a
  // pseudo-terminal reads as hung up while nobody has its other end open).
  int heldEnd = -1;
};

// The gatewaysim that stands beside this program.
std::string SimulatorBesideUs();

// Starts `program` with COM2 set to `device`; its standard output goes to ours, or to our
// standard error with `traceToStderr`. On failure (it cannot be run) returns false with `error`.
bool SpawnSimulator(const std::string& program, const std::string& device, bool traceToStderr,
                    SpawnedSimulator& simulator, std::string& error);

// Says why the simulator is gone, or "" while it runs.
std::string SimulatorExit(SpawnedSimulator& simulator);

// Stops it (politely, then not) and waits for it.
void StopSimulator(SpawnedSimulator& simulator);
