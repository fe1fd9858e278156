/*
 * Turns the command line into a PeerOptions in one pass over argv, then checks that the options
 * agree with each other. An argument is matched as a known option first, then refused if it looks
 * like an unknown one, and otherwise taken as the device. The first mistake ends the parse with
 * its message in `error`; fields set before it keep their new values, so the options are fit for
 * use only after a true return.
 */
#include "tools/peer_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

const char* const kPeerUsage =
    "usage: gatewaypeer [OPTIONS] DEVICE\n"
    "       gatewaypeer [OPTIONS] --spawn\n"
    "\n"
    "The host end of the gateway's serial line: sends a query packet (A5 00 00 70 00), waits\n"
    "for the acknowledgement byte and the data packet, and prints the reply decoded.\n"
    "\n"
    "  DEVICE             the line to query: a device (/dev/ttyUSB0, /dev/pts/4) or a COM\n"
    "                     name (COM3 is $COM3 when set, else /dev/ttyS2)\n"
    "  --spawn            make a virtual null-modem, start the gatewaysim that stands beside\n"
    "                     this program on one end and query it from the other; the\n"
    "                     simulator's own trace is shown too, and it is stopped at the end\n"
    "  --simulator PATH   with --spawn, start PATH instead\n"
    "  --queries N        send N queries, each once the previous reply is in (default 1);\n"
    "                     the simulator pauses 15 s after each reply\n"
    "  --timeout SECONDS  give up on a reply after SECONDS (default 20)\n"
    "  --json             print one JSON object per reply; with --spawn the simulator's\n"
    "                     trace goes to standard error\n"
    "  --help             show this text\n"
    "\n"
    "Exit status: 0 when every reply arrived whole, 1 when the line or a reply failed,\n"
    "2 for a mistake on the command line.\n";

namespace {

// The digits-only test comes first because strtol by itself would take leading blanks, a sign or
// trailing text. A number too big for a long shows in errno, hence the reset before the call.
// `value` is overwritten even when the range test then refuses it, as with "0".
bool ParseCount(const std::string& text, long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtol(text.c_str(), nullptr, 10);
  return errno == 0 && value >= 1 && value <= 1000000;
}

// The character test keeps out signs, exponents, "inf" and "nan", which strtod accepts. It still
// lets "1.2.3" and "." through; strtod stops before the end of both, so the test on `end` refuses
// them.
bool ParseSeconds(const std::string& text, double& value) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(value) && value > 0 && value <= 86400;
}

}  // namespace

bool ParsePeerOptions(int argc, char** argv, PeerOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Moves `i` on to the value, so the loop doesn't treat it as an argument of its own. The next
    // argument is taken whatever it looks like: "--simulator --json" makes "--json" the path.
    const auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        error = "option " + argument + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    std::string text;
    if (argument == "--help" || argument == "-h") {
      // Returns at once, so help needs no DEVICE and later arguments go unread; a mistake before
      // it is still reported.
      options.help = true;
      return true;
    } else if (argument == "--spawn") {
      options.spawn = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--simulator") {
      if (!value(options.simulator)) return false;
    } else if (argument == "--queries") {
      if (!value(text)) return false;
      if (!ParseCount(text, options.queries)) {
        error = "--queries takes a whole number from 1 to 1000000, not '" + text + "'";
        return false;
      }
    } else if (argument == "--timeout") {
      if (!value(text)) return false;
      if (!ParseSeconds(text, options.timeoutSeconds)) {
        error = "--timeout takes a number of seconds above 0 and up to 86400, not '" + text + "'";
        return false;
      }
    } else if (argument.size() > 1 && argument[0] == '-') {
      // A lone "-" is too short to come here and is taken as the DEVICE.
      error = "unknown option '" + argument + "'";
      return false;
    } else if (!options.device.empty()) {
      error = "one DEVICE only: '" + options.device + "' and '" + argument + "'";
      return false;
    } else {
      options.device = argument;
    }
  }
  // These checks wait for the end of the loop because options and DEVICE may come in any order.
  if (options.spawn && !options.device.empty()) {
    error = "give a DEVICE or --spawn, not both";
    return false;
  }
  if (!options.spawn && options.device.empty()) {
    error = "no DEVICE given (or --spawn to start a simulator)";
    return false;
  }
  if (!options.spawn && !options.simulator.empty()) {
    error = "--simulator goes with --spawn";
    return false;
  }
  return true;
}
