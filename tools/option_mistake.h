// What the tools beside the simulator share: the words for a command-line mistake that
// getopt_long found (opterr 0, an option string starting with ':').
#pragma once

#include <string>

// The message for getopt_long's ':' (an option without its value) or '?' (an unknown option),
// naming the argument as it was given.
std::string OptionMistake(int code, char** argv);
