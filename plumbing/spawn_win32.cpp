/*
 * Refuses to start a simulator on Windows: SpawnSimulator puts the reason in `error`, returns
 * false and leaves its other arguments alone, so the functions that wait for, describe or stop a
 * child have nothing to act on.
 */
#include "plumbing/spawn.h"

const char* WhySpawnIsUnavailable() {
  return "--spawn needs a pseudo-terminal pair, which Windows does not have; start "
         "gatewaysim.exe on one end of a virtual COM pair (com0com, for one) and give the other "
         "end as DEVICE";
}

std::string SimulatorBesideUs() {
  return "gatewaysim.exe";
}

bool SpawnSimulator(const std::string&, const std::string&, const SimulatorOutput&,
                    SpawnedSimulator&, std::string& error) {
  error = WhySpawnIsUnavailable();
  return false;
}

std::string SimulatorExit(const SpawnedSimulator&) {
  return "";
}

bool AwaitSimulatorEnd(const SpawnedSimulator&, std::chrono::milliseconds) {
  return true;
}

void StopSimulator(SpawnedSimulator&) {}
