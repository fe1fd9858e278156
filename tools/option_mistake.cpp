#include "tools/option_mistake.h"

#include <getopt.h>

#include <cstring>

namespace {

// A letter beyond ASCII reaches getopt a byte at a time, kept in optopt as a char (below 0
// where char is signed). Its first byte leads a UTF-8 character whose other bytes are not read
// yet, so its cluster is still the argument at optind (argv ends with a null): the message
// names the whole character, not a byte that alone is not text, nor the argument before.
std::string Letter(char** argv) {
  const char byte = static_cast<char>(optopt);
  if (static_cast<unsigned char>(byte) < 0x80) return std::string("-") + byte;
  const char* next = argv[optind];
  const bool inNext = next != nullptr && next[0] == '-' && std::strchr(next + 1, byte) != nullptr;
  const char* cluster = inNext ? next : argv[optind - 1];
  const char* at = std::strchr(cluster + 1, byte);
  std::size_t length = 1;
  while (at != nullptr && (static_cast<unsigned char>(at[length]) & 0xC0) == 0x80) ++length;
  // A byte that leads no character is named by its cluster, as given.
  if (length == 1) return cluster;
  std::string letter = "-";
  letter.append(at, length);
  return letter;
}

}  // namespace

std::string OptionMistake(int code, char** argv) {
  // A short option is named by the letter itself: within a cluster (-zq) the argument before
  // optind is the one before the cluster, or the cluster still being read. A long option
  // leaves optopt 0 (unknown) or its own code (beyond a letter), and is named as written.
  const bool shortOption = optopt != 0 && optopt < 128;
  const std::string given = shortOption ? Letter(argv) : std::string(argv[optind - 1]);
  if (code == ':') return "option " + given + " needs a value";
  return "unknown option '" + given + "'";
}
