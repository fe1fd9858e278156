#include "tools/gatewaypeer/peer_options.h"

#include <cstdint>

#include "plumbing/spawn.h"
#include "tools/option_reading.h"
#include "tools/option_values.h"

// One line for each option: Windows has no manual pages, and the manual is the reference.
const char* const kPeerUsage =
    "usage: gatewaypeer [OPTIONS] DEVICE\n"
    "       gatewaypeer [OPTIONS] --spawn\n"
    "\n"
    "The host end of the gateway's serial line: sends a query packet (A5 00 00 70 00), waits\n"
    "for the acknowledgement byte and the data packet, and prints the reply decoded. DEVICE\n"
    "is a device (/dev/ttyUSB0, /dev/pts/4) or a COM name (COM3 is $COM3, else /dev/ttyS2).\n"
    "\n"
    "  --spawn            start the gatewaysim beside this program on a virtual null-modem\n"
    "  --simulator PATH   with --spawn, start PATH instead\n"
    "  --queries N        send N queries, each once the previous reply is in (default 1)\n"
    "  --timeout SECONDS  give up on a reply after SECONDS (default 20)\n"
    "  --json             print one JSON object per reply, and one for a failure\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "Exit status: 0 when every reply arrived whole, 1 when the line or a reply failed,\n"
    "2 for a mistake on the command line.\n"
    "\n"
    "Every option in full: man gatewaypeer (docs/gatewaypeer.1 in the source).\n";

namespace {

// Seconds to the millisecond, which is what a time-out can honour: "20", "0.5", "0.001".
bool ParseMilliseconds(const std::string& text, long long& value) {
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  const auto digits = [](const std::string& part) {
    return part.find_first_not_of("0123456789") == std::string::npos;
  };
  // Five digits are enough for 86400 and keep stoll from overflowing. ".5" and "5." are refused
  // for their empty half, "1.2.3" for its second point.
  if (whole.empty() || whole.size() > 5 || !digits(whole) || !digits(fraction) ||
      fraction.size() > 3 || (point != std::string::npos && fraction.empty())) {
    return false;
  }
  // The fraction is padded on the right to three digits: "0.5" gives "500", so 500 ms, and "1.05"
  // gives 1000 + 50.
  value = std::stoll(whole) * 1000 +
          (fraction.empty() ? 0 : std::stoll((fraction + "00").substr(0, 3)));
  // The range is checked on the sum, so "0.000" and "86400.001" both fail.
  return value >= 1 && value <= 86400 * 1000LL;
}

enum Option { kSpawn = 1000, kSimulator, kQueries, kTimeout, kJson };

const option kOptions[] = {
    {"spawn", no_argument, nullptr, kSpawn},
    {"simulator", required_argument, nullptr, kSimulator},
    {"queries", required_argument, nullptr, kQueries},
    {"timeout", required_argument, nullptr, kTimeout},
    {"json", no_argument, nullptr, kJson},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

bool TakePeerOption(int code, const char* given, PeerOptions& options, std::string& error) {
  const std::string value = given != nullptr ? given : "";
  std::uint64_t queries = 0;
  switch (code) {
    case kSpawn:
      options.spawn = true;
      return true;
    case kJson:
      options.json = true;
      return true;
    case kSimulator:
      // Empty, it would read as the option not given: --simulator "$UNSET" would quietly start
      // the simulator beside us in place of the one meant.
      return TakeName("simulator", given, options.simulator, error);
    case kQueries:
      if (!ReadWholeNumber(value, 1, 1000000, queries)) {
        error = "--queries takes a whole number from 1 to 1000000, not '" + value + "'";
        return false;
      }
      options.queries = static_cast<long>(queries);
      return true;
    case kTimeout:
      if (!ParseMilliseconds(value, options.timeoutMs)) {
        error =
            "--timeout takes a number of seconds from 0.001 to 86400, to the millisecond, not '" +
            value + "'";
        return false;
      }
      return true;
    default:
      return true;
  }
}

// What the options alone cannot check: how they go together.
bool CheckCombination(const PeerOptions& options, std::string& error) {
  if (options.spawn && !options.device.empty()) {
    error = "give a DEVICE or --spawn, not both";
  } else if (!options.spawn && options.device.empty()) {
    error = "no DEVICE given (or --spawn to start a simulator)";
  } else if (!options.spawn && !options.simulator.empty()) {
    // Reached only with a DEVICE given; --simulator with neither DEVICE nor --spawn gets the
    // message above.
    error = "--simulator goes with --spawn";
  } else if (const char* why = WhySpawnIsUnavailable(); options.spawn && why != nullptr) {
    error = why;
  }
  // The message is the verdict, so `error` must come in empty: text left in it would count as a
  // mistake.
  return error.empty();
}

}  // namespace

bool ParsePeerOptions(int argc, char** argv, PeerOptions& options, std::string& error) {
  if (!ReadOptionsInto(argc, argv, ":h", kOptions, TakePeerOption, options, error)) return false;
  if (options.help || options.version) return true;
  for (int i = optind; i < argc; ++i) {
    if (!options.device.empty()) {
      error = "one DEVICE only: '" + options.device + "' and '" + argv[i] + "'";
      return false;
    }
    options.device = argv[i];
  }
  return CheckCombination(options, error);
}
