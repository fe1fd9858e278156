#include "tools/gatewaysim-run/run/trace_report.h"

#include <sys/stat.h>

#include "tools/gatewaysim-run/files/output_file.h"
#include "tools/gatewaysim-run/run/say.h"

namespace {

constexpr int kLinesShown = 40;

// Where the trace is (`name`, "" for a temporary one that could not be kept) and its ends.
std::string TraceEnds(const SimulatorTrace& trace, const std::string& name) {
  const TraceExcerpt excerpt = ExcerptOfSimulatorTrace(trace, kLinesShown);
  const std::string where = "the simulator's trace is in " +
                            (name.empty() ? "(a file that could not be kept)" : name) + "; ";
  const std::string last = excerpt.lastLines == 1
                               ? std::string("its last line:")
                               : "its last " + std::to_string(excerpt.lastLines) + " lines:";
  if (excerpt.startUpErrors.empty()) return SaidLine(where + last) + excerpt.last;
  return SaidLine(where + "its first lines, the start-up's errors:") + excerpt.startUpErrors +
         SaidLine(last) + excerpt.last;
}

bool IsRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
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

bool TraceShownOnFailure(const SimulatorTrace& trace, bool serve) {
  return trace.fd >= 0 && (trace.temporary || (serve && IsRegularFile(trace.fd)));
}

std::string TraceOfFailedRun(const SimulatorTrace& trace, const std::string& log) {
  if (SimulatorTraceIsEmpty(trace)) return SaidLine("the simulator's trace is empty");
  return TraceEnds(trace, trace.temporary ? KeepSimulatorTrace(trace) : log);
}
