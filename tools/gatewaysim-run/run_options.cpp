#include "tools/gatewaysim-run/run_options.h"

#include <getopt.h>

#include "tools/option_mistake.h"

const char* const kRunUsage =
    "usage: gatewaysim-run [OPTIONS] -- COMMAND [ARG...]\n"
    "       gatewaysim-run [OPTIONS] --serve\n"
    "\n"
    "Runs COMMAND, the host software under test, against gatewaysim on a virtual null-modem:\n"
    "the simulator holds one end, and COMMAND gets the other end's device in the environment\n"
    "as GATEWAYSIM_DEVICE and in place of every argument that is exactly {}.\n"
    "\n"
    "  --link PATH        make PATH a symlink to the host end for the run (PATH must not\n"
    "                     exist); it is removed afterwards\n"
    "  --log FILE         write the simulator's trace to FILE; without it the trace goes to a\n"
    "                     temporary file, removed when the run succeeds; when it fails and\n"
    "                     the trace holds something, it is kept and its path and last 40\n"
    "                     lines are shown (and its first lines too when they are the\n"
    "                     simulator's start-up errors)\n"
    "  --simulator PATH   run PATH instead of the gatewaysim beside this program\n"
    "  --wire FILE        write what passes on the line to FILE (- for standard error),\n"
    "                     one line per chunk relayed: microseconds since the run began\n"
    "                     (ten digits at least, zero-padded), > for the host's bytes to\n"
    "                     the gateway or < for the gateway's to the host, then the bytes\n"
    "                     in lowercase hex: 0000123456 > a5 00 00 70 00; after the chunk\n"
    "                     that completes a packet, an acknowledgement or a run of bytes\n"
    "                     outside any packet, a line marked = says what it was:\n"
    "                     0000123456 = > query to 0x0000\n"
    "                     the line never waits for the log: what a slow reader of it\n"
    "                     leaves behind past 1 MiB is dropped, and a line '# N bytes in\n"
    "                     M chunks not logged: ...' says so\n"
    "  --pcap FILE        write a pcapng capture of the line to FILE for Wireshark, one\n"
    "                     frame per unit, each fault a comment (see the manual page)\n"
    "  --fault [>|<]NAME=VALUE\n"
    "                     put a fault on the line, on the host's bytes to the gateway (>),\n"
    "                     the gateway's to the host (<) or, with neither, on both; may be\n"
    "                     given more than once:\n"
    "                       split=N      deliver in pieces of at most N bytes, a short gap\n"
    "                                    between them\n"
    "                       delay=MS, delay=MIN-MAX\n"
    "                                    hold each piece MS (MIN to MAX) ms\n"
    "                       drop=P       lose each byte with probability P (0 to 1)\n"
    "                       flip=P       flip one bit of each byte with probability P\n"
    "                       noise=P      insert a random byte before each byte with\n"
    "                                    probability P\n"
    "                       stall=N:MS   after N bytes, deliver nothing for MS ms (the\n"
    "                                    bytes are held, not lost)\n"
    "                       hangup=N[:MS]\n"
    "                                    hang up the host's line after N bytes (what it\n"
    "                                    was sent it has a second to read first; what\n"
    "                                    comes while it is down is lost), and bring\n"
    "                                    a new one back MS ms later (without MS: never),\n"
    "                                    behind --link, or else under the old {} name\n"
    "                                    once the host has closed it and while no other\n"
    "                                    program has taken its number\n"
    "                     each fault is logged by --wire in a line of its own, marked !\n"
    "  --seed N           draw the faults' chances from N (default 1): the same seed gives\n"
    "                     the same faults at the same bytes, whatever the timing\n"
    "  --serve            run no COMMAND: once the line is up, print one line of JSON,\n"
    "                     {\"device\": \"/dev/pts/7\"} (with \"link\" given --link), and hold\n"
    "                     the line until SIGTERM, SIGINT or SIGHUP, or until standard input\n"
    "                     closes when it is a pipe; exit status 0, or 125 as below\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "COMMAND runs in a process group of its own (with the terminal's foreground, when it is\n"
    "ours); SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to gatewaysim-run go to that whole group.\n"
    "When COMMAND ends, the run ends, and what COMMAND left running in its group ends too.\n"
    "However the run ends, SIGKILL included, the simulator and COMMAND's group end with it\n"
    "and the link is removed.\n"
    "\n"
    "Exit status: COMMAND's own; 128 + N when signal N ended it; 125 when gatewaysim-run\n"
    "itself fails (a wire log that cannot be written included, said when it happens), when\n"
    "the simulator reports an error while setting up its line (COMMAND is then not run),\n"
    "and when the simulator ends while COMMAND runs (which is said, with how it ended);\n"
    "126 when COMMAND cannot run; 127 when it is not found. With --serve: 0 when told to\n"
    "stop with the simulator alive all along; 125 as above, and when the simulator ends\n"
    "while the line is served.\n";

namespace {

// Starts above any character code, so that no long option can be mistaken for 'h' or for
// getopt_long's own '?' and ':'. The order matters: kLink to kPcap are the options whose empty
// value is refused.
enum Option {
  kLink = 1000,
  kLog,
  kSimulator,
  kWire,
  kPcap,
  kFault,
  kSeed,
  kServe,
  kHelp,
  kVersion
};

// Rows keep the order of Option, because the empty-value message finds a name by subtraction:
// --wire is 1003 - 1000 = 3, the fourth row. The all-zero row ends the table for getopt_long.
const option kOptions[] = {
    {"link", required_argument, nullptr, kLink},
    {"log", required_argument, nullptr, kLog},
    {"simulator", required_argument, nullptr, kSimulator},
    {"wire", required_argument, nullptr, kWire},
    {"pcap", required_argument, nullptr, kPcap},
    {"fault", required_argument, nullptr, kFault},
    {"seed", required_argument, nullptr, kSeed},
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
      case kFault:
        if (!ParseFault(optarg, options.faults.emplace_back(), error)) return false;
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
