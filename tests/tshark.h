// Debian's tshark, run on a capture with this repository's dissector, in a home of its own (so
// that no personal preference or plugin of the user's is read), always as an ordinary user (as
// nobody when the tests run as root, as CI runs them) with WIRESHARK_PLUGIN_DIR on an empty
// folder: root's tshark ignores that variable and loads the global Lua plugins first, where a
// package's copy of the dissector would stand in the way of the repository's.
#pragma once

#include <string>
#include <vector>

struct TsharkRun {
  int exitCode = -1;
  std::string out;
  std::string err;  // without the warning tshark gives root
};

// tshark -X lua_script:<the repository's dissector> ARGS, in `home` (which nobody must be able
// to enter); the capture of -r FILE is opened here and given on standard input, and a copy of
// the dissector is read, so that neither need be open to nobody. `unprivileged` is always so.
TsharkRun Tshark(const std::vector<std::string>& args, const std::string& home,
                 bool unprivileged = false, const std::string& dissector = GATEWAYSIM_LUA);

// The fields of each frame, tab-separated, one line per frame (-T fields -e ...).
std::string TsharkFields(const std::string& capture, const std::vector<std::string>& fields,
                         const std::string& home, const std::string& filter = "");
