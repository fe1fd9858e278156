// A virtual null-modem whose two ends are both terminals that a program opens by name: two
// pseudo-terminal pairs whose master ends are joined byte for byte in both directions, as socat
// joins them. One pair alone would not do: a master end has no name.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "plumbing/byte_relay.h"
#include "plumbing/pty_ends.h"
#include "tools/gatewaysim-run/line/exclusive_watch.h"

struct NullModem {
  std::string simulatorEnd;  // the device the simulator opens
  std::string hostEnd;       // the device the host under test opens
  // The simulator's pair, then the host's. Each slave is held open by us, so that neither
  // master reads as hung up while its end waits for a program.
  PtyEnds pairs[2];
  ByteRelay relay;
  ExclusiveWatch exclusive;  // of the host's end, once GiveBackExclusiveHostEnd
  // While the host's end is down: a watch for its old terminal's going (line_going.h), whose
  // number it comes back under.
  UniqueFd oldHostEnd;
};

// Makes both pairs, the simulator's with its settings changes reported (see
// AwaitSimulatorEndChange); false with `error` on failure. `deliver`, when given, puts each
// piece on its end: `from` 0 for the simulator's bytes, on their way to the host, 1 for the
// host's, on their way to the simulator. `filter`, when given, passes each chunk on in the
// relay's place, with the same `from`. Nothing is relayed before StartNullModemRelay.
bool OpenNullModem(NullModem& modem, std::string& error, RelayDeliver deliver = {},
                   RelayFilter filter = {});

// Waits up to `limit` for the program on the simulator's end to change its line's settings, or
// for `alsoWake` to be readable: true when either came. Only before StartNullModemRelay.
bool AwaitSimulatorEndChange(const NullModem& modem, int alsoWake, std::chrono::microseconds limit);

// Starts relaying, once the simulator has set its line up; false with `error` on failure.
bool StartNullModemRelay(NullModem& modem, std::string& error);

// From now on, and on every line brought back, gives the host's end back when the host leaves it
// exclusive (exclusive_watch.h): `cleared` hears it each time, on a thread of its own. False
// with `error` on failure.
bool GiveBackExclusiveHostEnd(NullModem& modem, std::function<void()> cleared, std::string& error);

// Stops relaying and closes both pairs.
void CloseNullModem(NullModem& modem);

// Hangs up the host's end, as a cable pulled out: its pair is closed (the master first, so the
// host's open of it reads as hung up) and the relay has no second end until BringBackHostEnd.
// Only from the relay's filter, while it holds the other direction.
void HangUpHostEnd(NullModem& modem);

// Makes the host's end again; with `sameName`, under the name it had, so that the {} name finds
// it: the kernel gives a new pair the lowest free number, and the old one is free again once
// the host has closed its open of it. That is waited for on a watch, without making pairs;
// then pairs are made up to the old number once, the lower ones let go at once. Should
// another program take the number first, its terminal's going is waited for in turn. False
// when `pass` says the relay is stopping first, or the pair cannot be made. Only from the
// relay's filter, while it holds the other direction.
bool BringBackHostEnd(NullModem& modem, bool sameName, const WriteContext& pass);

// How many bytes the host's end holds that the host has not read yet.
std::size_t HostUnread(const NullModem& modem);

// Whether the program on the simulator's end has set its line up (raw, with RTS/CTS).
bool SimulatorEndConfigured(const NullModem& modem);
