#include "tools/gatewaysim-run/run/run_options.h"

#include <cstdint>

#include "tools/option_reading.h"
#include "tools/option_values.h"

namespace {

// One line for each option, as Windows users and a quick look need; the manual is the
// reference. The faults' lines come from their table, between the two parts.
const char* const kUsageOptions =
    "usage: gatewaysim-run [OPTIONS] -- COMMAND [ARG...]\n"
    "       gatewaysim-run [OPTIONS] --serve\n"
    "\n"
    "Runs COMMAND, the host software under test, against gatewaysim on a virtual null-modem:\n"
    "COMMAND gets the host end's device in place of every argument that is exactly {}, and\n"
    "in the environment as GATEWAYSIM_DEVICE.\n"
    "\n"
    "  --link PATH              make PATH a symlink to the host end for the run\n"
    "  --log FILE               keep the simulator's trace in FILE\n"
    "  --simulator PATH         run PATH instead of the gatewaysim beside this program\n"
    "  --wire FILE              log the line's bytes, and what they are, to FILE (- for stderr)\n"
    "  --pcap FILE              write a pcapng capture of the line to FILE, for Wireshark\n"
    "  --events FILE            record the line's events to FILE, one JSON object a line\n"
    "  --fault [>|<]NAME=VALUE  put a fault on the line (may be given more than once)\n"
    "  --seed N                 draw the faults from seed N (default 1)\n"
    "  --no-pace                relay bytes at once, whatever either end's speed\n"
    "  --serve                  run no COMMAND: hand the line over as JSON, answer requests\n"
    "  --help                   show this text\n"
    "  --version                show the version\n"
    "\n"
    "Faults, as NAME=VALUE; > for the host's bytes to the gateway only, < for the gateway's\n"
    "to the host only, neither for both:\n";

const char* const kUsageEnd =
    "\n"
    "Exit status: COMMAND's own; 128 + N when signal N ended it; 125 when gatewaysim-run\n"
    "itself or the simulator failed; 126 when COMMAND cannot run; 127 when it is not found.\n"
    "With --serve: 0 when told to stop with the simulator alive all along, else 125.\n"
    "\n"
    "Every option in full: man gatewaysim-run (docs/gatewaysim-run.1 in the source).\n";

}  // namespace

std::string RunUsage() {
  return kUsageOptions + FaultKindsHelp() + kUsageEnd;
}

namespace {

enum Option {
  kLink = 1000,
  kLog,
  kSimulator,
  kWire,
  kPcap,
  kEvents,
  kFault,
  kSeed,
  kNoPace,
  kServe,
};

const option kOptions[] = {
    {"link", required_argument, nullptr, kLink},
    {"log", required_argument, nullptr, kLog},
    {"simulator", required_argument, nullptr, kSimulator},
    {"wire", required_argument, nullptr, kWire},
    {"pcap", required_argument, nullptr, kPcap},
    {"events", required_argument, nullptr, kEvents},
    {"fault", required_argument, nullptr, kFault},
    {"seed", required_argument, nullptr, kSeed},
    {"no-pace", no_argument, nullptr, kNoPace},
    {"serve", no_argument, nullptr, kServe},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// Any whole number below 2^64.
bool ReadSeed(const std::string& text, std::uint64_t& seed, std::string& error) {
  if (ReadWholeNumber(text, 0, UINT64_MAX, seed)) return true;
  error = "bad --seed '" + text + "': N must be a whole number from 0 to 18446744073709551615";
  return false;
}

bool TakeRunOption(int code, const char* value, RunOptions& options, std::string& error) {
  switch (code) {
    case kLink:
      return TakeName("link", value, options.link, error);
    case kLog:
      return TakeName("log", value, options.log, error);
    case kSimulator:
      return TakeName("simulator", value, options.simulator, error);
    case kWire:
      return TakeName("wire", value, options.wire, error);
    case kPcap:
      return TakeName("pcap", value, options.pcap, error);
    case kEvents:
      return TakeName("events", value, options.events, error);
    case kFault:
      return ParseFault(value, options.faults.emplace_back(), error);
    case kSeed:
      return ReadSeed(value, options.seed, error);
    case kNoPace:
      options.pace = false;
      return true;
    case kServe:
      options.serve = true;
      return true;
    default:
      return true;
  }
}

}  // namespace

bool ParseRunOptions(int argc, char** argv, RunOptions& options, std::string& error) {
  // "+": the options end at COMMAND, whose own options are its own.
  if (!ReadOptionsInto(argc, argv, "+:h", kOptions, TakeRunOption, options, error)) return false;
  if (options.help || options.version) return true;
  for (int i = optind; i < argc; ++i) options.command.push_back(argv[i]);
  if (options.serve && !options.command.empty()) {
    error = "--serve runs no COMMAND, but one is given: " + options.command[0];
    return false;
  }
  if (!options.serve && options.command.empty()) {
    error = "no COMMAND given";
    return false;
  }
  return true;
}
