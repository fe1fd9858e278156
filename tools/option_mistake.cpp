#include "tools/option_mistake.h"

#include <getopt.h>

std::string OptionMistake(int code, char** argv) {
  // A short option is named by the letter itself: within a cluster (-zq) the argument before
  // optind is the one before the cluster, or the cluster still being read. A long option
  // leaves optopt 0 (unknown) or its own code (beyond a letter), and is named as written.
  const bool shortOption = optopt > 0 && optopt < 128;
  const std::string given =
      shortOption ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]);
  if (code == ':') return "option " + given + " needs a value";
  return "unknown option '" + given + "'";
}
