#include "tools/gatewaysim-run/run/run_options.h"

#include <getopt.h>

#include "tools/option_mistake.h"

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

std::string RunUsage() { return kUsageOptions + FaultKindsHelp() + kUsageEnd; }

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
  kHelp,
  kVersion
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
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

bool ParseRunOptions(int argc, char** argv, RunOptions& options, std::string& error) {
  opterr = 0;  // the messages are ours
  optind = 1;
  // "+": the options end at COMMAND, whose own options are its own.
  for (int code; (code = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1;) {
    // An empty name would read as the option not given: --pcap "$UNSET" would quietly
    // capture nothing.
    if (code >= kLink && code <= kEvents && *optarg == '\0') {
      error = std::string("option --") + kOptions[code - kLink].name + " needs a value";
      return false;
    }
    switch (code) {
      case 'h':
      case kHelp:
        options.help = true;
        return true;
      case kVersion:
        options.version = true;
        return true;
      case kLink:
        options.link = optarg;
        break;
      case kLog:
        options.log = optarg;
        break;
      case kSimulator:
        options.simulator = optarg;
        break;
      case kWire:
        options.wire = optarg;
        break;
      case kPcap:
        options.pcap = optarg;
        break;
      case kEvents:
        options.events = optarg;
        break;
      case kFault:
        if (!ParseFault(optarg, options.faults.emplace_back(), error)) return false;
        break;
      case kNoPace:
        options.pace = false;
        break;
      case kServe:
        options.serve = true;
        break;
      case kSeed:
        if (!ParseSeed(optarg, options.seed, error)) return false;
        break;
      default:
        error = OptionMistake(code, argv);
        return false;
    }
  }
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
