// gatewaysim-run: runs host software under test against gatewaysim on a virtual null-modem, in
// one command, as xvfb-run does for a display. The simulator, the line, the link and the
// temporary log all end with the run, however it ends.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "plumbing/spawn.h"
#include "serial/serial.h"
#include "serial/standard_streams.h"
#include "tools/gatewaysim-run/files/caller_descriptors.h"
#include "tools/gatewaysim-run/line/fault_layer.h"
#include "tools/gatewaysim-run/line/hang_up.h"
#include "tools/gatewaysim-run/files/link_guard.h"
#include "tools/gatewaysim-run/line/null_modem.h"
#include "tools/gatewaysim-run/files/output_file.h"
#include "tools/gatewaysim-run/records/recorder.h"
#include "tools/gatewaysim-run/run/run_command.h"
#include "tools/gatewaysim-run/run/run_options.h"
#include "tools/gatewaysim-run/files/run_outputs.h"
#include "tools/gatewaysim-run/run/serve_line.h"
#include "tools/gatewaysim-run/run/stop_signals.h"
#include "tools/gatewaysim-run/records/trace_log.h"
#include "tools/gatewaysim-run/line/wire_pace.h"

namespace {

// Our own failures, as env and timeout report theirs.
constexpr int kOwnFailure = 125;
// The simulator ended while COMMAND ran: the run has not tested anything.
constexpr int kSimulatorEnded = 125;
// How long the simulator has to open and set up its end of the line.
constexpr std::chrono::seconds kSimulatorStart{10};
constexpr int kLinesShown = 40;

void Say(const std::string& message) {
  std::fprintf(stderr, "gatewaysim-run: %s\n", message.c_str());
}

// Waits until the simulator holds its end of the line; false, with `error`, if it ends, reports
// an error in setting the line up (a line that never opened would only give corrupt-packet
// lines, endlessly), or is too slow. Its settings changes and its end wake the wait; a report in
// its trace does not, so the trace is looked at again after a rest that starts short and grows.
bool WaitForSimulator(const NullModem& modem, const SpawnedSimulator& simulator,
                      const TraceLog& log, std::string& error) {
  constexpr std::chrono::microseconds kFirstRest{100};
  constexpr std::chrono::microseconds kLongestRest{50'000};
  const auto end = std::chrono::steady_clock::now() + kSimulatorStart;
  auto rest = kFirstRest;
  for (bool configured = false; !configured;) {
    configured = SimulatorEndConfigured(modem);
    if (const std::string errors = StartUpErrors(log); !errors.empty()) {
      error = "the simulator reported an error while setting up its line: " +
              errors.substr(0, errors.find('\n'));
      return false;
    }
    if (configured) break;
    if (const std::string gone = SimulatorExit(simulator); !gone.empty()) {
      error = gone + " before it took the line";
      return false;
    }
    if (std::chrono::steady_clock::now() >= end) {
      error = "the simulator did not set up its line within 10 s";
      return false;
    }
    // A set-up comes in several changes close together: after one, the next is looked for soon.
    rest = AwaitSimulatorEndChange(modem, simulator.endSignal, rest)
               ? kFirstRest
               : std::min(rest * 2, kLongestRest);
  }
  return true;
}

// How the simulator ended, if it has: "" while it runs. One that has just died and is not yet
// waited for by its watcher counts too (the command may have ended because it died).
std::string SimulatorEnd(const SpawnedSimulator& simulator) {
  siginfo_t info{};
  const int peeked =
      ::waitid(P_PID, static_cast<id_t>(simulator.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  const bool gone = (peeked == 0 && info.si_pid != 0) || (peeked < 0 && errno == ECHILD);
  // The watcher says it as soon as it has waited for it, which is at once.
  if (gone) AwaitSimulatorEnd(simulator, std::chrono::seconds(1));
  return SimulatorExit(simulator);
}

// Everything the run takes, each undone by Finish whatever happened.
struct Run {
  LinkGuard guard;
  // Each opened before anything else starts; the trace log takes its own, and the records'
  // stay here, written by the recorder, and close after it.
  RunOutputs outputs;
  NullModem modem;
  TraceLog log;
  Recorder recorder;
  WirePace pace;
  FaultLayer faults;
  // A line brought back behind --link on the relay's thread points the link while the run has
  // not begun to remove it.
  std::mutex linkMutex;
  bool linkRemoved = false;
  SpawnedSimulator simulator;
  bool simulatorRan = false;
  // A command that could not be started gave the simulator nothing to trace: its trace is not
  // news.
  bool commandUnstarted = false;
  // Something of ours failed while the command ran (said when it happened): the run has then
  // failed, as our own failure, whatever the command's status.
  std::atomic<bool> failedOnTheWay{false};
};

// How a hangup fault re-points --link (none without one), on the relay's thread, while Finish
// may be removing it: a failure is said at once and fails the run.
RepointLink RepointRunLink(Run& run, const std::string& link) {
  if (link.empty()) return {};
  return [&run](const std::string& target) {
    const std::lock_guard lock(run.linkMutex);
    std::string failure;
    if (!run.linkRemoved && !RepointGuardedLink(run.guard, target, failure)) {
      Say(failure);
      run.failedOnTheWay = true;
    }
  };
}

// The run up to COMMAND's end (or, with --serve, until it is told to stop): its status, or
// kOwnFailure with `error`.
int Start(const RunOptions& options, const CallerDescriptors& given, const StopSignals& stop,
          Run& run, std::string& error) {
  BeginRecorder(run.recorder);
  if (!OpenRunOutputs(options, given, run.outputs, error)) return kOwnFailure;
  if (!OpenTraceLog(run.log, run.outputs.log.Release(), error)) return kOwnFailure;
  RelayDeliver deliver;
  RelayFilter filter;
  // Each record is written to the descriptor opened for it, which stays in `run.outputs`.
  if (run.outputs.wire.Valid()) {
    AddRecord(run.recorder, SinkForm::kWire, run.outputs.wire.Get(),
              options.wire == "-" ? "the wire log on standard error"
                                  : "the wire log " + options.wire);
  }
  if (run.outputs.pcap.Valid()) {
    AddRecord(run.recorder, SinkForm::kCapture, run.outputs.pcap.Get(),
              "the capture " + options.pcap);
  }
  if (run.outputs.events.Valid()) {
    AddRecord(run.recorder, SinkForm::kEvents, run.outputs.events.Get(),
              "the event record " + options.events);
  }
  // The relay's second end is the host's.
  if (RecorderOn(run.recorder)) {
    deliver = [&recorder = run.recorder](int from, int to, const unsigned char* data,
                                         std::size_t size) {
      return DeliverAndRecord(recorder, SentFrom(from), to, data, size);
    };
  }
  if (!options.faults.empty()) {
    SetUpFaultLayer(
        run.faults, options.faults, options.seed, run.recorder,
        HostLineHangUps(run.modem, RepointRunLink(run, options.link)),
        options.pace ? &run.pace : nullptr);
    filter = [&faults = run.faults](int from, const unsigned char* data, std::size_t size,
                                    const WriteContext& pass) {
      return PassWithFaults(faults, from, data, size, pass);
    };
  } else if (options.pace) {
    filter = [&run](int, const unsigned char* data, std::size_t size, const WriteContext& pass) {
      return PaceOnWire(run.pace, run.recorder, pass, data, size);
    };
  }
  const auto givenBack = [&recorder = run.recorder] {
    LineNote note;
    note.kind = NoteKind::kExclusiveCleared;
    note.direction = Direction::kToGateway;
    RecordNote(recorder, note);
  };
  if (!OpenNullModem(run.modem, error, std::move(deliver), std::move(filter)) ||
      !GiveBackExclusiveHostEnd(run.modem, givenBack, error)) {
    return kOwnFailure;
  }
  if (!options.link.empty() &&
      !MakeGuardedLink(run.guard, options.link, run.modem.hostEnd, error)) {
    return kOwnFailure;
  }
  {
    const std::string host = options.link.empty() ? run.modem.hostEnd : options.link;
    const std::string device = options.link.empty() ? "" : " (" + run.modem.hostEnd + ")";
    const LineNames names{host, "gatewaysim-run's line: the host's end " + host + device +
                                    ", gatewaysim's end " + run.modem.simulatorEnd};
    if (!StartRecorder(run.recorder, names, error)) return kOwnFailure;
  }
  const std::string program = options.simulator.empty() ? SimulatorBesideUs() : options.simulator;
  if (!SpawnSimulator(program, run.modem.simulatorEnd, SimulatorOutput{run.log.fd, run.log.fd},
                      run.simulator, error)) {
    return kOwnFailure;
  }
  run.simulatorRan = true;
  // The name the host is given, taken while only this thread looks: once the relay runs, a
  // hangup fault may bring the line back under another name on the relay's thread.
  const std::string hostEnd = run.modem.hostEnd;
  if (!WaitForSimulator(run.modem, run.simulator, run.log, error) ||
      !StartNullModemRelay(run.modem, error)) {
    return kOwnFailure;
  }
  std::fflush(stdout);
  int status = 0;
  if (options.serve) {
    const SyncRecords sync = [&run] { return SyncRecorder(run.recorder); };
    if (ServeLine(hostEnd, options.link, run.simulator, stop, sync, error) == ServeEnd::kFailed) {
      return kOwnFailure;
    }
  } else {
    status = RunCommand(
        options.command, hostEnd, [&run](long group) { GuardCommandGroup(run.guard, group); },
        error);
    run.commandUnstarted = !error.empty();
    ForgetCommandGroup(run.guard);
  }
  // Host software that ran against a dead simulator has not passed, whatever it says.
  if (const std::string gone = SimulatorEnd(run.simulator); !gone.empty() && error.empty()) {
    error = gone + " during the run";
    return kSimulatorEnded;
  }
  return status;
}

void Finish(Run& run) {
  // The link first: it never points at a pseudo-terminal that is gone, nor at one reused.
  {
    const std::lock_guard lock(run.linkMutex);
    run.linkRemoved = true;
    RemoveGuardedLink(run.guard);
  }
  // The run itself went as it should: the command's status stands.
  if (run.guard.lost) Say("the link's guardian ended during the run; the run went on without it");
  StopSimulator(run.simulator);
  CloseNullModem(run.modem);
  // Once the relay has stopped: every piece it delivered is with the recorder.
  FlushFaultNotes(run.faults);
  // Said when it happened; the run has not given what was asked of it.
  if (!StopRecorder(run.recorder)) run.failedOnTheWay = true;
}

// What a failed run shows of a temporary log that holds something: where it is kept, and its
// ends.
void ShowKeptLog(const TraceLog& log) {
  const std::string kept = KeepTraceLog(log);
  const TraceExcerpt excerpt = ExcerptOfTraceLog(log, kLinesShown);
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

int main(int argc, char** argv) {
  // First of all: a --serve told to stop at any moment, even while it starts, ends as told.
  StopSignals stop;
  TakeStopSignals(stop);
  // Before anything of ours is open: /dev/fd/N may name only what the caller gave.
  const CallerDescriptors given = ListCallerDescriptors();
  KeepStandardStreamsOpen();
  HearStopSignals(stop);
  RunOptions options;
  std::string error;
  if (!ParseRunOptions(argc, argv, options, error)) {
    Say(error);
    std::fputs("Try 'gatewaysim-run --help'.\n", stderr);
    return kOwnFailure;
  }
  // A command takes the signals as it always has; one that came meanwhile ends us now.
  if (!options.serve) GiveStopSignalsBack(stop);
  if (options.help) {
    std::fputs(RunUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::puts("gatewaysim-run " GATEWAYSIM_VERSION);
    return 0;
  }
  if (!options.faults.empty()) {
    Say("faults on, seed " + std::to_string(options.seed));
  }
  Run run;
  // First, while nothing else is open: the guardian keeps nothing of ours.
  if (!StartLinkGuard(run.guard, error)) {
    Say(error);
    return kOwnFailure;
  }
  int status = Start(options, given, stop, run, error);
  Finish(run);
  if (run.failedOnTheWay) status = kOwnFailure;
  if (!error.empty()) Say(error);
  // The simulator writes the log itself, and says nothing when it cannot: what can be known
  // of that is known only now, and fails the run.
  if (!options.log.empty() && run.log.fd >= 0) {
    if (TraceLogFileSystemFull(run.log)) {
      Say("the file system of the log " + options.log +
          " is full: the trace in it may be cut short");
      status = kOwnFailure;
    } else if (const std::string why = WhyNotWritable(run.log.fd); !why.empty()) {
      Say("cannot write the log " + options.log + ": " + why +
          "; the trace in it may be cut short");
      status = kOwnFailure;
    }
  }
  // A log is kept only when it holds something: one from a run that never got as far as the
  // simulator, or whose command could not be started, is not even mentioned.
  if (status != 0 && run.log.temporary && run.log.fd >= 0 && run.simulatorRan &&
      !run.commandUnstarted) {
    if (TraceLogIsEmpty(run.log)) {
      Say("the simulator's trace is empty");
    } else {
      ShowKeptLog(run.log);
    }
  }
  CloseTraceLog(run.log);
  return status;
}
