#include "tools/option_reading.h"

#include "tools/option_mistake.h"

bool ReadOptions(int argc, char** argv, const char* shortOptions, const option* longOptions,
                 const TakeOption& take, bool& help, bool& version, std::string& error) {
  opterr = 0;  // the messages are ours
  // 0, not 1: getopt_long starts afresh, whatever a read before it left half done (a cluster
  // such as -zq stopped at its first letter).
  optind = 0;
  for (int code; (code = getopt_long(argc, argv, shortOptions, longOptions, nullptr)) != -1;) {
    if (code == 'h' || code == kHelpOption) {
      help = true;
      return true;
    }
    if (code == kVersionOption) {
      version = true;
      return true;
    }
    if (code == ':' || code == '?') {
      error = OptionMistake(code, argv);
      return false;
    }
    if (!take(code, optarg, error)) return false;
  }
  return true;
}
