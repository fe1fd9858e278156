// Debian's tshark, run on a capture with this repository's dissector, in a home of its own (so
// that no personal preference or plugin of the user's is read), as root as CI runs it, or as
// nobody. The global Lua plugins folder is Wireshark's own; a copy of the dissector that a
// package installed there would stand in the way of the repository's, which the run reports.
#pragma once

#include <string>
#include <vector>

struct TsharkRun {
  int exitCode = -1;
  std::string out;
  std::string err;  // without the warning tshark gives root
};

// tshark -X lua_script:<the repository's dissector> ARGS, in `home`; as nobody when
// `unprivileged` (then `home` and what is read must be open to nobody).
TsharkRun Tshark(const std::vector<std::string>& args, const std::string& home,
                 bool unprivileged = false, const std::string& dissector = GATEWAYSIM_LUA);

// The fields of each frame, tab-separated, one line per frame (-T fields -e ...).
std::string TsharkFields(const std::string& capture, const std::vector<std::string>& fields,
                         const std::string& home, const std::string& filter = "");
