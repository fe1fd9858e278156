// A virtual null-modem whose two ends are both terminals that a program opens by name: two
// pseudo-terminal pairs whose master ends are joined byte for byte in both directions, as socat
// joins them. One pair alone would not do: a master end has no name.
#pragma once

#include <string>

#include "plumbing/byte_relay.h"
#include "plumbing/pty_ends.h"

struct NullModem {
  std::string simulatorEnd;  // the device the simulator opens
  std::string hostEnd;       // the device the host under test opens
  // The simulator's pair, then the host's. Each slave is held open by us, so that neither
  // master reads as hung up while its end waits for a program.
  PtyEnds pairs[2];
  ByteRelay relay;
};

// Makes both pairs and starts relaying; false with `error` on failure. `observer`, when given,
// hears each chunk relayed: `from` 0 for the simulator's bytes, on their way to the host, 1 for
// the host's, on their way to the simulator. `filter`, when given, passes each chunk on in the
// relay's place, with the same `from`.
bool OpenNullModem(NullModem& modem, std::string& error, RelayObserver observer = {},
                   RelayFilter filter = {});

// Stops relaying and closes both pairs.
void CloseNullModem(NullModem& modem);

// Whether the program on the simulator's end has set its line up (raw, with RTS/CTS).
bool SimulatorEndConfigured(const NullModem& modem);
