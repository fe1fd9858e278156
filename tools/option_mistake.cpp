/*
 * Words a getopt_long failure from its code and the argument just before optind.
 */
#include "tools/option_mistake.h"

#include <getopt.h>

std::string OptionMistake(int code, char** argv) {
  const std::string given = argv[optind - 1];
  if (code == ':') return "option " + given + " needs a value";
  return "unknown option '" + given + "'";
}
