// gatewaysim-run: runs host software under test against gatewaysim on a virtual null-modem, in
// one command, as xvfb-run does for a display. The simulator, the line, the link and the
// temporary trace all end with the run, however it ends.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "plumbing/spawn.h"
#include "serial/standard_streams.h"
#include "tools/gatewaysim-run/files/caller_descriptors.h"
#include "tools/gatewaysim-run/files/link_cleanup.h"
#include "tools/gatewaysim-run/line/fault_layer.h"
#include "tools/gatewaysim-run/line/hang_up.h"
#include "tools/gatewaysim-run/line/null_modem.h"
#include "tools/gatewaysim-run/line/wire_pace.h"
#include "tools/gatewaysim-run/records/recorder.h"
#include "tools/gatewaysim-run/records/simulator_trace.h"
#include "tools/gatewaysim-run/run/run_command.h"
#include "tools/gatewaysim-run/run/run_options.h"
#include "tools/gatewaysim-run/run/run_outputs.h"
#include "tools/gatewaysim-run/run/run_records.h"
#include "tools/gatewaysim-run/run/run_status.h"
#include "tools/gatewaysim-run/run/say.h"
#include "tools/gatewaysim-run/run/serve_line.h"
#include "tools/gatewaysim-run/run/simulator_wait.h"
#include "tools/gatewaysim-run/run/stop_signals.h"
#include "tools/gatewaysim-run/run/trace_report.h"

namespace {

// Everything the run takes, each undone by Finish whatever happened.
struct Run {
  LinkCleanup cleanup;
  // Each opened before anything else starts; the simulator's trace takes its own, and the
  // records' stay here, written by the recorder, and close after it.
  RunOutputs outputs;
  NullModem modem;
  SimulatorTrace trace;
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
  // What a failed run says of its trace, once worked out: a served simulator's end passes it on
  // as the run's end then says it, a temporary trace under the one name it is kept under.
  std::optional<std::string> traceWords;
};

// What the failed run says of its trace ("" when it shows none), worked out the first time.
const std::string& TraceWords(const RunOptions& options, Run& run) {
  if (!run.traceWords) {
    run.traceWords = TraceShownOnFailure(run.trace, options.serve)
                         ? TraceOfFailedRun(run.trace, options.log)
                         : std::string();
  }
  return *run.traceWords;
}

// How a hangup fault re-points --link (none without one), on the relay's thread, while Finish
// may be removing it: a failure is said at once and fails the run.
RepointLink LinkRepointer(Run& run, const std::string& link) {
  if (link.empty()) return {};
  return [&run](const std::string& target) {
    const std::lock_guard lock(run.linkMutex);
    std::string error;
    if (!run.linkRemoved && !RepointRunLink(run.cleanup, target, error)) {
      Say(error);
      run.failedOnTheWay = true;
    }
  };
}

// What the relay does with each chunk on its way: the faults, or the wire's time, or nothing.
RelayFilter LineFilter(const RunOptions& options, Run& run) {
  RelayFilter filter;
  if (!options.faults.empty()) {
    SetUpFaultLayer(run.faults, options.faults, options.seed, run.recorder,
                    HostLineHangUps(run.modem, LinkRepointer(run, options.link)),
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
  return filter;
}

// The null-modem, its host end given back whenever the host leaves it exclusive, and --link.
bool OpenLine(const RunOptions& options, Run& run, std::string& error) {
  const auto givenBack = [&recorder = run.recorder] {
    LineNote note;
    note.kind = NoteKind::kExclusiveCleared;
    note.direction = Direction::kToGateway;
    RecordNote(recorder, note);
  };
  if (!OpenNullModem(run.modem, error, RecordedDelivery(run.recorder), LineFilter(options, run)) ||
      !GiveBackExclusiveHostEnd(run.modem, givenBack, error)) {
    return false;
  }
  return options.link.empty() || MakeRunLink(run.cleanup, options.link, run.modem.hostEnd, error);
}

// The simulator on its end of the line, once it has set it up, relayed to the host's.
bool StartSimulator(const RunOptions& options, Run& run, std::string& error) {
  const std::string program = options.simulator.empty() ? SimulatorBesideUs() : options.simulator;
  if (!SpawnSimulator(program, run.modem.simulatorEnd, SimulatorOutput{run.trace.fd, run.trace.fd},
                      run.simulator, error)) {
    return false;
  }
  run.simulatorRan = true;
  return WaitForSimulator(run.modem, run.simulator, run.trace, error) &&
         StartNullModemRelay(run.modem, error);
}

// COMMAND run on `hostEnd` to its end, or, with --serve, the line handed over until we are told
// to stop: the status, or kOwnFailure with `error`.
int UseTheLine(const RunOptions& options, const std::string& hostEnd, const StopSignals& stop,
               Run& run, std::string& error) {
  if (options.serve) {
    const ServeCalls calls{[&run] { return SyncRecorder(run.recorder); },
                           [&options, &run] { return TraceWords(options, run); }};
    const ServeEnd end = ServeLine(hostEnd, options.link, run.simulator, stop, calls, error);
    return end == ServeEnd::kFailed ? kOwnFailure : 0;
  }
  const int status = RunCommand(
      options.command, hostEnd, [&run](long group) { CleanUpCommandGroup(run.cleanup, group); },
      error);
  run.commandUnstarted = !error.empty();
  ForgetCommandGroup(run.cleanup);
  return status;
}

// The run up to COMMAND's end (or, with --serve, until it is told to stop): its status, or
// kOwnFailure with `error`.
int Start(const RunOptions& options, const CallerDescriptors& given, const StopSignals& stop,
          Run& run, std::string& error) {
  BeginRecorder(run.recorder);
  if (!OpenRunOutputs(options, given, run.outputs, error) ||
      !OpenSimulatorTrace(run.trace, run.outputs.log.Release(), error)) {
    return kOwnFailure;
  }
  AddRunRecords(run.recorder, options, run.outputs);
  if (!OpenLine(options, run, error) || !StartRunRecords(run.recorder, options, run.modem, error)) {
    return kOwnFailure;
  }
  // The name the host is given, taken while only this thread looks: once the relay runs, a
  // hangup fault may bring the line back under another name on the relay's thread.
  const std::string hostEnd = run.modem.hostEnd;
  if (!StartSimulator(options, run, error)) return kOwnFailure;
  std::fflush(stdout);
  const int status = UseTheLine(options, hostEnd, stop, run, error);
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
    RemoveRunLink(run.cleanup);
  }
  // The run itself went as it should: the command's status stands.
  if (run.cleanup.lost) {
    Say("the link's cleanup process ended during the run; the run went on without it");
  }
  StopSimulator(run.simulator);
  CloseNullModem(run.modem);
  // Once the relay has stopped: every piece it delivered is with the recorder.
  FlushFaultNotes(run.faults);
  // Said when it happened; the run has not given what was asked of it.
  if (!StopRecorder(run.recorder)) run.failedOnTheWay = true;
}

// The status the run ends with, once all it took is undone, and what is said of its trace.
int Conclude(const RunOptions& options, Run& run, int status, const std::string& error) {
  if (run.failedOnTheWay) status = kOwnFailure;
  if (!error.empty()) Say(error);
  if (!options.log.empty() && TraceCutShort(run.trace, options.log)) status = kOwnFailure;
  // A trace is kept only when it holds something: one from a run that never got as far as the
  // simulator, or whose command could not be started, is not even mentioned.
  if (status != 0 && run.simulatorRan && !run.commandUnstarted) {
    // Written by its size: a trace's NUL is one of its bytes, not the end of what is said.
    const std::string& words = TraceWords(options, run);
    std::fwrite(words.data(), 1, words.size(), stderr);
  }
  CloseSimulatorTrace(run.trace);
  return status;
}

// What the command line asks for: kGoOn for a run, else the status to end with at once.
constexpr int kGoOn = -1;
int ReadCommandLine(int argc, char** argv, StopSignals& stop, RunOptions& options) {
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
  if (!options.faults.empty()) Say("faults on, seed " + std::to_string(options.seed));
  return kGoOn;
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
  if (const int end = ReadCommandLine(argc, argv, stop, options); end != kGoOn) return end;
  Run run;
  std::string error;
  // First, while nothing else is open: the cleanup process keeps nothing of ours.
  if (!StartLinkCleanup(run.cleanup, error)) {
    Say(error);
    return kOwnFailure;
  }
  const int status = Start(options, given, stop, run, error);
  Finish(run);
  return Conclude(options, run, status, error);
}
