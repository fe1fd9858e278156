#include "tools/gatewaysim-run/run/trace_report.h"

#include <cstdio>

#include "tools/gatewaysim-run/files/output_file.h"
#include "tools/gatewaysim-run/run/say.h"

namespace {

constexpr int kLinesShown = 40;

void ShowKeptTrace(const SimulatorTrace& trace) {
  const std::string kept = KeepSimulatorTrace(trace);
  const TraceExcerpt excerpt = ExcerptOfSimulatorTrace(trace, kLinesShown);
  const std::string where = "the simulator's trace is in " +
                            (kept.empty() ? "(a file that could not be kept)" : kept) + "; ";
  const std::string last = excerpt.lastLines == 1
                               ? std::string("its last line:")
                               : "its last " + std::to_string(excerpt.lastLines) + " lines:";
  if (excerpt.startUpErrors.empty()) {
    Say(where + last);
  } else {
    Say(where + "its first lines, the start-up's errors:");
    std::fputs(excerpt.startUpErrors.c_str(), stderr);
    Say(last);
  }
  std::fputs(excerpt.last.c_str(), stderr);
}

}  // namespace

bool TraceCutShort(const SimulatorTrace& trace, const std::string& path) {
  if (trace.fd < 0) return false;
  if (SimulatorTraceFileSystemFull(trace)) {
    Say("the file system of the log " + path + " is full: the trace in it may be cut short");
    return true;
  }
  if (const std::string why = WhyNotWritable(trace.fd); !why.empty()) {
    Say("cannot write the log " + path + ": " + why + "; the trace in it may be cut short");
    return true;
  }
  return false;
}

void ShowTraceOfFailedRun(const SimulatorTrace& trace) {
  if (SimulatorTraceIsEmpty(trace)) {
    Say("the simulator's trace is empty");
  } else {
    ShowKeptTrace(trace);
  }
}
