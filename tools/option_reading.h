// The command line as each tool beside the simulator reads it: getopt_long with our own words
// for its mistakes, -h and --help, --version, and the tool's own options handed to it one at a
// time.
#pragma once

#include <getopt.h>

#include <functional>
#include <string>

// The codes of --help and --version in a tool's table of options. --help's is not -h's 'h':
// getopt_long names a long option's mistake (--help=1) only by its code, which below 128 would
// be taken for a letter.
inline constexpr int kHelpOption = 998;
inline constexpr int kVersionOption = 999;

// Takes one of the tool's own options, with its value (nullptr for none); false with `error`
// for a value it refuses.
using TakeOption = std::function<bool(int code, const char* value, std::string& error)>;

// Reads the options from argv[1] on, `shortOptions` as getopt_long takes them ("+:h" to end
// them at the first operand, ":h" to take them anywhere), handing each of the tool's own to
// `take`. Stops at the first of -h, --help or --version, which it sets, and at the first
// mistake: false with `error` (OptionMistake's words, or `take`'s). Read to the end, optind is
// the first operand.
bool ReadOptions(int argc, char** argv, const char* shortOptions, const option* longOptions,
                 const TakeOption& take, bool& help, bool& version, std::string& error);

// ReadOptions for a tool whose options are one record with `help` and `version`, each of its
// own taken into it by `take`.
template <typename Options>
bool ReadOptionsInto(int argc, char** argv, const char* shortOptions, const option* longOptions,
                     bool (*take)(int, const char*, Options&, std::string&), Options& options,
                     std::string& error) {
  const TakeOption each = [take, &options](int code, const char* value, std::string& refused) {
    return take(code, value, options, refused);
  };
  return ReadOptions(argc, argv, shortOptions, longOptions, each, options.help, options.version,
                     error);
}
