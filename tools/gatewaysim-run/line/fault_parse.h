// The faults a run puts on the line between the host and the simulator, as --fault gives them:
// [>|<]NAME=VALUE, `>` for the host's bytes to the gateway, `<` for the gateway's to the host,
// neither for both. The kinds and their values' forms are fault_kinds.h's table.
#pragma once

#include <cstdint>
#include <string>

#include "tools/gatewaysim-run/line/fault_kinds.h"

// Directions are indexed as the relay's ends are: 0 for the gateway's bytes (`<`), 1 for the
// host's (`>`).
struct Fault {
  FaultKind kind = FaultKind::kSplit;
  bool directions[2] = {true, true};
  double chance = 0;  // drop, flip, noise: for each byte
  long count = 0;     // split: the most bytes a piece; hangup, stall: after how many bytes
  long leastMs = 0;   // delay: the least; hangup, stall: how long (-1: hangup for good)
  long mostMs = 0;    // delay: the most (the least, for a fixed delay)
};

// Fills `fault` from one --fault value; false with `error` saying what is wrong with it.
bool ParseFault(const std::string& text, Fault& fault, std::string& error);
