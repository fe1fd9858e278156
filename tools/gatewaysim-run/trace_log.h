// Where the simulator's trace goes: the --log file, or a temporary file that has no name until
// the command fails (so that nothing is left behind when the run ends any other way, SIGKILL
// included) and is then kept, under a name, for the user to read.
#pragma once

#include <string>

struct TraceLog {
  int fd = -1;
  bool temporary = false;
};

// Opens the --log file (`path`), or a temporary log when `path` is empty.
bool OpenTraceLog(TraceLog& log, const std::string& path, std::string& error);

// Gives the temporary log a name and returns it ("" when that fails).
std::string KeepTraceLog(const TraceLog& log);

// The last `count` lines of the log.
std::string LastLines(const TraceLog& log, int count);

void CloseTraceLog(TraceLog& log);
