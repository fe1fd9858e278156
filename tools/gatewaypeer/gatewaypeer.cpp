// gatewaypeer: the host end of the gateway's serial line. Sends query packets to gatewaysim (or
// a real gateway), takes each reply and prints it decoded. With --spawn it makes its own
// virtual null-modem and starts the simulator on the other end.
#include <cstdio>
#include <string>

#include "plumbing/json_text.h"
#include "plumbing/spawn.h"
#include "serial/port_name.h"
#include "serial/serial.h"
#include "serial/standard_streams.h"
#include "tools/gatewaypeer/ending_signals.h"
#include "tools/gatewaypeer/peer_options.h"
#include "tools/gatewaypeer/query_gateway.h"
#include "tools/gatewaypeer/reply_output.h"
#include "trace/trace.h"

namespace {

// A failed query: said on standard error, and with --json on standard output too, so that a
// script reading JSON alone learns why the replies stopped.
int Fail(const PeerOptions& options, const std::string& message) {
  constexpr int kStatus = 1;
  if (options.json) PrintErrorJson(message, kStatus);
  std::fflush(stdout);
  std::fprintf(stderr, "gatewaypeer: %s\n", message.c_str());
  return kStatus;
}

// Whether --json was asked for, looked at before the options are parsed: a script that asked
// for JSON learns of a mistake on the command line from standard output too, wherever the
// mistake stands.
bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::string(argv[i]) == "--json") return true;
  }
  return false;
}

std::string Shown(const std::string& device) {
  const std::string resolved = ResolvePortName(device);
  return resolved == device ? device : device + " (" + resolved + ")";
}

// The host's side of the line: the gateway's settings, so the two ends agree.
std::int32_t ConfigureLine(CSerial& port) {
  std::int32_t result = port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight,
                                   CSerial::Parity::None, CSerial::StopBits::One);
  if (result == 0) result = port.SetupHandshaking(CSerial::Handshake::Hardware);
  if (result == 0) result = port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking);
  return result;
}

// Opens the line (or, with --spawn, makes one and starts the simulator on its other end) and
// sets it up: 0, or the failure's status.
int OpenLine(const PeerOptions& options, CSerial& port, SpawnedSimulator& simulator) {
  std::string line = options.device;
  if (options.spawn) {
    if (const auto result = port.OpenPseudoTerminal(line); result != 0) {
      return Fail(options, "cannot make a virtual null-modem: " + DescribePortError(result));
    }
  } else if (const auto result = port.Open(options.device.c_str()); result != 0) {
    return Fail(options, "cannot open " + Shown(options.device) + ": " + DescribePortError(result));
  }
  if (const auto result = ConfigureLine(port); result != 0) {
    return Fail(options, "cannot set up " + Shown(line) + ": " + DescribePortError(result));
  }
  if (options.spawn) {
    const std::string program = options.simulator.empty() ? SimulatorBesideUs() : options.simulator;
    std::string error;
    // With --json, standard output is for JSON alone and the trace goes to standard error.
    constexpr int kStandardError = 2;
    const SimulatorOutput output{options.json ? kStandardError : -1, -1};
    if (!SpawnSimulator(program, line, output, simulator, error)) return Fail(options, error);
  }
  return 0;
}

// Query `number` and its reply, printed: 0, or the failure's status.
int AskOnce(const PeerOptions& options, CSerial& port, SpawnedSimulator& simulator, long number) {
  const auto timeout = std::chrono::milliseconds(options.timeoutMs);
  // The time-out covers the wait for a quiet line as well as the wait for the reply.
  const TimeLimit limit(static_cast<std::uint32_t>(options.timeoutMs));
  // A reply that was already waiting is not the answer to this query.
  const Discarded stale = DiscardPendingInput(port, limit);
  const char* plural = stale.count == 1 ? "" : "s";
  if (!stale.quiet) {
    return Fail(options, "the line kept sending: " + std::to_string(stale.count) + " byte" +
                             plural + " discarded in " + Seconds(timeout) +
                             ", no quiet moment to send query " + std::to_string(number));
  }
  if (stale.count > 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "gatewaypeer: discarded %zu stale byte%s before query %ld\n", stale.count,
                 plural, number);
  }
  GatewayReply reply;
  std::string error;
  if (!QueryGateway(port, timeout, limit, reply, error)) {
    // The simulator's end is the cause, and the line hanging up only its consequence.
    const std::string gone = SimulatorExit(simulator);
    return Fail(options, "reply " + std::to_string(number) + ": " + (gone.empty() ? error : gone));
  }
  if (options.json) {
    PrintReplyJson(number, reply);
  } else {
    PrintReply(number, reply);
  }
  FlushTrace();
  return 0;
}

int Run(const PeerOptions& options, CSerial& port, SpawnedSimulator& simulator) {
  if (const int status = OpenLine(options, port, simulator); status != 0) return status;
  for (long number = 1; number <= options.queries; ++number) {
    if (const int status = AskOnce(options, port, simulator, number); status != 0) return status;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardStreamsOpen();
  PeerOptions options;
  std::string error;
  // Looked at first: the parser may reorder the arguments.
  const bool json = JsonAsked(argc, argv);
  bool parsed = ParsePeerOptions(argc, argv, options, error);
  // What the replies and errors name must be JSON's to say: the name itself is not repeated.
  if (parsed && !IsUtf8(options.device)) {
    error = "the DEVICE name is not UTF-8, which JSON cannot carry: name it in UTF-8";
    parsed = false;
  }
  if (!parsed) {
    constexpr int kMistake = 2;
    if (json) PrintErrorJson(error, kMistake);
    std::fflush(stdout);
    std::fprintf(stderr, "gatewaypeer: %s\nTry 'gatewaypeer --help'.\n", error.c_str());
    return kMistake;
  }
  if (options.help) {
    std::fputs(kPeerUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::puts("gatewaypeer " GATEWAYSIM_VERSION);
    return 0;
  }
  CSerial port;
  SpawnedSimulator simulator;
  RestoreLineOnEndingSignals(port);
  const int status = Run(options, port, simulator);
  StopSimulator(simulator);
  // The line gets back the settings it was found with, then the handlers that would give them
  // back go: however the run ended, and before the port does.
  port.Close();
  StopRestoringOnSignals();
  return status;
}
