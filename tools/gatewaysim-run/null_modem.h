// A virtual null-modem whose two ends are both terminals that a program opens by name: two
// pseudo-terminal pairs whose master ends are joined byte for byte in both directions, as socat
// joins them. One pair alone would not do: a master end has no name.
#pragma once

#include <atomic>
#include <string>
#include <thread>

struct NullModem {
  std::string simulatorEnd;  // the device the simulator opens
  std::string hostEnd;       // the device the host under test opens
  int masters[2] = {-1, -1};
  // Held open by us, so that neither master reads as hung up while its end waits for a program.
  int slaves[2] = {-1, -1};
  int wake[2] = {-1, -1};  // a pipe that tells the relay to stop
  std::thread relay;
};

// Makes both pairs and starts relaying; false with `error` on failure.
bool OpenNullModem(NullModem& modem, std::string& error);

// Stops relaying and closes both pairs.
void CloseNullModem(NullModem& modem);

// Whether the program on the simulator's end has set its line up (raw, with RTS/CTS).
bool SimulatorEndConfigured(const NullModem& modem);
