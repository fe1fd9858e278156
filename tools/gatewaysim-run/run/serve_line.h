// --serve: instead of running a command, the run hands its line to whoever started it (a test
// harness in another language, a script), holds it and answers its requests until told to let go.
#pragma once

#include <functional>
#include <string>

#include "plumbing/spawn.h"
#include "tools/gatewaysim-run/run/stop_signals.h"

// Called on the serving thread for each sync request: returns once every record holds every
// byte delivered to either end before it was called, and the units those bytes completed, with
// what the records dropped as a JSON object's text, {"wire": {"bytes": N, "units": M}, ...} for
// each record that is on ("{}" with no record).
using SyncRecords = std::function<std::string()>;

// Called on the serving thread once the simulator has ended: what the run's failure will say
// of the simulator's trace, as it will say it ("" for nothing).
using EndTrace = std::function<std::string()>;

// What the serve asks of the run around it.
struct ServeCalls {
  SyncRecords sync;
  EndTrace trace;
};

enum class ServeEnd {
  kToldToStop,      // a signal, a stop request, or our input's end
  kSimulatorEnded,  // told to stop, but the simulator had ended while the line was served
  kFailed,          // an answer could not be given: `error` says why
};

// Writes the ready line on standard output, {"device": "/dev/pts/7", "version": 1} with "link"
// when `link` is not empty, and serves: each line of our standard input, when it is a pipe or a
// socket, is a request ({"request": "sync"} or {"request": "stop"}), answered on standard output
// one JSON object a line; a mistaken one gets {"error": "...", "line": N}. The simulator's end
// is said at once, {"simulator": "ended", "status": N, "message": "...", "trace": "..."} (see
// EndAnswer), and serving goes on.
// Ends on a stop signal (`stop`), a stop request, or our input's end (a terminal or /dev/null
// never ends). A reader of standard output that has gone once it had the ready line wanted the
// device alone: what it is no longer there to read is dropped, and the line still served until
// the simulator ends, which then ends the serve at once, as the one way left to say it. Every
// answer is written only once standard output has room, so that a reader that never reads cannot
// hold us past a signal; the input is read only once the answers so far are out, so that what is
// held stays bounded.
ServeEnd ServeLine(const std::string& device, const std::string& link,
                   const SpawnedSimulator& simulator, const StopSignals& stop,
                   const ServeCalls& calls, std::string& error);
