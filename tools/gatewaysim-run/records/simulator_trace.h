// Where the simulator's trace goes: the --log file, or a temporary file that has no name until
// a failed run keeps it (so that nothing is left behind when the run ends any other way,
// SIGKILL included) and is then kept, under a name, for the user to read. However large the
// trace grows, only its ends are ever read, a bounded piece at a time.
#pragma once

#include <string>

struct SimulatorTrace {
  int fd = -1;
  bool temporary = false;
};

// Takes `fd`, the --log file as opened, or makes a temporary log when `fd` is -1.
bool OpenSimulatorTrace(SimulatorTrace& log, int fd, std::string& error);

// Whether the file system the log is on has no room left: the simulator writes the log itself,
// and a trace it could not write is cut short without a word from it.
bool SimulatorTraceFileSystemFull(const SimulatorTrace& log);

// Whether the log holds nothing at all.
bool SimulatorTraceIsEmpty(const SimulatorTrace& log);

// Gives the temporary log a fresh name of its own and returns it ("" when that fails).
std::string KeepSimulatorTrace(const SimulatorTrace& log);

// The lines the log starts with that are the simulator's reports of a failed step in setting
// up its line ("Win32 Error Code: N"), each with its line end; "" when it starts otherwise.
std::string StartUpErrors(const SimulatorTrace& log);

// What a failed run shows of its log.
struct TraceExcerpt {
  std::string startUpErrors;  // its first lines, when they are StartUpErrors and not in `last`
  std::string last;           // its last lines (at most 1 MiB of them)
  int lastLines = 0;          // how many lines `last` holds
};

TraceExcerpt ExcerptOfSimulatorTrace(const SimulatorTrace& log, int lines);

void CloseSimulatorTrace(SimulatorTrace& log);
