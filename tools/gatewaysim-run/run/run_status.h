// The run's own exit statuses, beside the command's.
#pragma once

// Our own failures, as env and timeout report theirs.
inline constexpr int kOwnFailure = 125;
// The simulator ended while COMMAND ran: the run has not tested anything.
inline constexpr int kSimulatorEnded = 125;
