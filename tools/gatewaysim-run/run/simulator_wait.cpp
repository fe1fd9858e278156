#include "tools/gatewaysim-run/run/simulator_wait.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

// How long the simulator has to open and set up its end of the line.
constexpr std::chrono::seconds kSimulatorStart{10};

}  // namespace

// Its settings changes and its end wake the wait; a report in its trace does not, so the trace
// is looked at again after a rest that starts short and grows.
bool WaitForSimulator(const NullModem& modem, const SpawnedSimulator& simulator,
                      const SimulatorTrace& trace, std::string& error) {
  constexpr std::chrono::microseconds kFirstRest{100};
  constexpr std::chrono::microseconds kLongestRest{50'000};
  const auto end = std::chrono::steady_clock::now() + kSimulatorStart;
  auto rest = kFirstRest;
  for (bool configured = false; !configured;) {
    configured = SimulatorEndConfigured(modem);
    if (const std::string errors = StartUpErrors(trace); !errors.empty()) {
      error = "the simulator reported an error while setting up its line: " +
              errors.substr(0, errors.find('\n'));
      return false;
    }
    if (configured) break;
    if (const std::string gone = SimulatorExit(simulator); !gone.empty()) {
      error = gone + " before it took the line";
      return false;
    }
    if (std::chrono::steady_clock::now() >= end) {
      error = "the simulator did not set up its line within 10 s";
      return false;
    }
    // A set-up comes in several changes close together: after one, the next is looked for soon.
    rest = AwaitSimulatorEndChange(modem, simulator.endSignal, rest)
               ? kFirstRest
               : std::min(rest * 2, kLongestRest);
  }
  return true;
}

std::string SimulatorEnd(const SpawnedSimulator& simulator) {
  siginfo_t info{};
  const int peeked =
      ::waitid(P_PID, static_cast<id_t>(simulator.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  const bool gone = (peeked == 0 && info.si_pid != 0) || (peeked < 0 && errno == ECHILD);
  // The watcher says it as soon as it has waited for it, which is at once.
  if (gone) AwaitSimulatorEnd(simulator, std::chrono::seconds(1));
  return SimulatorExit(simulator);
}
