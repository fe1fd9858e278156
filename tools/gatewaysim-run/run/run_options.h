#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/gatewaysim-run/line/fault_parse.h"

struct RunOptions {
  std::string link;           // a symlink to the host end, for the run
  std::string log;            // the simulator's trace; empty for a temporary log
  std::string simulator;      // the simulator to run; empty for the gatewaysim beside us
  std::string wire;           // the wire log ("-": standard error); empty for none
  std::string pcap;           // the capture; empty for none
  std::string events;         // the event record (JSON Lines); empty for none
  std::vector<Fault> faults;  // in the order given
  std::uint64_t seed = 1;     // what the faults' chances are drawn from
  std::vector<std::string> command;
  bool pace = true;    // bytes take the wire's time, and a wrong speed garbles them
  bool serve = false;  // hand the line to whoever started us instead of running a command
  bool help = false;
  bool version = false;
};

// Fills `options` from the command line; on a mistake returns false with `error` saying what.
bool ParseRunOptions(int argc, char** argv, RunOptions& options, std::string& error);

// What --help prints.
std::string RunUsage();
