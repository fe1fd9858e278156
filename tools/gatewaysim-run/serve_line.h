// --serve: instead of running a command, the run hands its line to whoever started it (a test
// harness in another language, a script) and holds it until told to let go.
#pragma once

#include <string>

#include "plumbing/spawn.h"

enum class ServeEnd {
  kToldToStop,      // a signal, or our input closed
  kSimulatorEnded,  // the simulator ended while the line was served
  kFailed,          // the ready line could not be given: `error` says why
};

// Prints the ready line on standard output, {"device": "/dev/pts/7"} with "link" when `link` is
// not empty, and waits, sleeping, for SIGTERM, SIGINT or SIGHUP (those ignored by whoever started
// us stay ignored), for our standard input to close when it is a pipe or socket (whoever started
// us has let go or died), or for the simulator's end. The signals' dispositions are as they were
// once it returns.
ServeEnd ServeLine(const std::string& device, const std::string& link,
                   const SpawnedSimulator& simulator, std::string& error);
