// Measures the built gatewaysim as a user runs it, over a pseudo-terminal: reply latency, idle
// cost, reader throughput and system calls, each beside what a real 9600-baud 8N1 line allows.
// Every figure comes from a run whose output was checked first: a wrong reply or trace stops
// the benchmark instead of being timed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/expected_trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// 9600 baud, one start bit, eight data bits, one stop bit: ten bit times a byte.
constexpr double kWireBytesPerSecond = 9600.0 / 10.0;

struct Settings {
  std::string gatewaysim;
  int latencyRuns = 30;
  double idleSeconds = 5;
  int throughputPackets = 20000;
  int syscallPackets = 2000;
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "gatewaysim_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string ScratchFile(const std::string& name) {
  return "/tmp/gatewaysim-bench-" + std::to_string(getpid()) + "-" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// gatewaysim on a fresh pair, its trace going to `log`, the line configured and ready.
std::unique_ptr<ChildProcess> StartSimulator(const Settings& settings, PtyPair& pty,
                                             const std::string& log,
                                             std::vector<std::string> prefix = {}) {
  ChildOptions options;
  options.Set("COM2", pty.SlavePath());
  options.stdoutPath = log;
  prefix.push_back(settings.gatewaysim);
  auto sim = std::make_unique<ChildProcess>(prefix, options);
  if (!pty.WaitForSettings(LineConfigured, 30s)) Fail("gatewaysim did not configure the line");
  return sim;
}

void ExpectReply(PtyPair& pty, const Bytes& expected) {
  if (pty.Receive(expected.size(), 10s) != expected) Fail("the reply's bytes are wrong");
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// Fresh runs, each answering its first query, trace to a file as a user's log would be.
std::vector<double> ReplyLatenciesMs(const Settings& settings) {
  std::vector<double> latencies;
  const std::string log = ScratchFile("latency.log");
  for (int run = 0; run < settings.latencyRuns; ++run) {
    PtyPair pty;
    auto sim = StartSimulator(settings, pty, log);
    pty.Send(kQuery);
    const auto sent = Clock::now();
    ExpectReply(pty, kFirstReply);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  std::remove(log.c_str());
  return latencies;
}

struct IdleCost {
  double cpuSeconds;
  long peakKiB;
};

long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

IdleCost MeasureIdle(const Settings& settings) {
  PtyPair pty;
  const std::string log = ScratchFile("idle.log");
  auto sim = StartSimulator(settings, pty, log);
  const double before = CpuSeconds(sim->Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
  const IdleCost cost{CpuSeconds(sim->Pid()) - before, PeakResidentKiB(sim->Pid())};
  if (!sim->Running()) Fail("gatewaysim stopped while idle");
  std::remove(log.c_str());
  return cost;
}

// Packets of every length in turn and types other than a query, then one query to mark the
// end; the trace each packet must produce comes along.
struct Stream {
  Bytes bytes;
  std::string trace;
};

Stream MixedPackets(int count) {
  std::mt19937 random(9600);
  Stream stream;
  for (int i = 0; i < count; ++i) {
    const int type = static_cast<int>(random() % 0x70);
    const int len = i % 256;
    stream.bytes.insert(
        stream.bytes.end(),
        {0xA5, static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>((i >> 8) & 0xFF),
         static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(len)});
    for (int b = 0; b < len; ++b) stream.bytes.push_back(static_cast<std::uint8_t>(random()));
    stream.trace += ReaderTrace(static_cast<unsigned>(i & 0xFFFF), static_cast<unsigned>(type),
                                static_cast<unsigned>(len));
  }
  stream.bytes.insert(stream.bytes.end(), kQuery.begin(), kQuery.end());
  stream.trace += ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  return stream;
}

struct Throughput {
  int packets;
  std::size_t bytes;
  double seconds;
};

Throughput MeasureThroughput(const Settings& settings) {
  const Stream stream = MixedPackets(settings.throughputPackets);
  PtyPair pty;
  const std::string log = ScratchFile("throughput.log");
  auto sim = StartSimulator(settings, pty, log);
  const auto started = Clock::now();
  std::thread peer([&] { pty.Send(stream.bytes); });
  // The reply to the closing query comes once every packet before it has been read.
  const Bytes reply = pty.Receive(kFirstReply.size(), 300s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  peer.join();
  if (reply != kFirstReply) Fail("the closing reply's bytes are wrong");
  sim->Kill();
  if (ReadFile(log) != stream.trace) Fail("the trace of the stream is not what was sent");
  std::remove(log.c_str());
  return Throughput{settings.throughputPackets, stream.bytes.size(), seconds};
}

// System calls of one whole run under strace, stopped after `send` and the reply (if any).
long SyscallsOfRun(const Settings& settings, const Bytes& send, bool reply) {
  PtyPair pty;
  const std::string summary = ScratchFile("strace.txt");
  const std::string log = ScratchFile("strace.log");
  auto tracer = StartSimulator(settings, pty, log, {"strace", "-f", "-c", "-o", summary});
  std::thread peer([&] { pty.Send(send); });
  if (reply) ExpectReply(pty, kFirstReply);
  peer.join();
  if (!reply) pty.WaitForPending(0, 60s);
  // The traced program is strace's child; ending it lets strace write its summary.
  const std::string children = ReadFile("/proc/" + std::to_string(tracer->Pid()) + "/task/" +
                                        std::to_string(tracer->Pid()) + "/children");
  const pid_t sim = static_cast<pid_t>(std::atol(children.c_str()));
  if (sim <= 0) Fail("cannot find the traced gatewaysim");
  kill(sim, SIGKILL);
  if (!tracer->WaitForExit(30s)) Fail("strace did not finish");
  std::istringstream lines(ReadFile(summary));
  long calls = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 5 && line.compare(line.size() - 5, 5, "total") == 0) {
      std::istringstream fields(line);
      std::string percent, seconds, perCall;
      fields >> percent >> seconds >> perCall >> calls;
    }
  }
  std::remove(summary.c_str());
  std::remove(log.c_str());
  if (calls < 0) Fail("no strace summary");
  return calls;
}

struct Syscalls {
  double perPacket;
  long perQueryAndReply;
};

Syscalls MeasureSyscalls(const Settings& settings) {
  Stream packets = MixedPackets(settings.syscallPackets);
  const long startUp = SyscallsOfRun(settings, {}, false);
  const long oneQuery = SyscallsOfRun(settings, kQuery, true);
  const long withPackets = SyscallsOfRun(settings, packets.bytes, true);
  return Syscalls{static_cast<double>(withPackets - oneQuery) / settings.syscallPackets,
                  oneQuery - startUp};
}

Settings ParseSettings(int argc, char** argv) {
  if (argc < 2) Fail("usage: gatewaysim_bench GATEWAYSIM [--smoke]");
  Settings settings;
  settings.gatewaysim = argv[1];
  if (argc > 2 && std::string(argv[2]) == "--smoke") {
    settings.latencyRuns = 3;
    settings.idleSeconds = 1;
    settings.throughputPackets = 1000;
    settings.syscallPackets = 200;
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = ParseSettings(argc, argv);
  const std::vector<double> latencies = ReplyLatenciesMs(settings);
  const IdleCost idle = MeasureIdle(settings);
  const Throughput throughput = MeasureThroughput(settings);
  const Syscalls syscalls = MeasureSyscalls(settings);

  const double wireReplyMs = 1000.0 * static_cast<double>(kFirstReply.size()) / kWireBytesPerSecond;
  const double bytesPerSecond = static_cast<double>(throughput.bytes) / throughput.seconds;
  const double packetsPerSecond = throughput.packets / throughput.seconds;
  const double wirePacketsPerSecond =
      kWireBytesPerSecond * throughput.packets / static_cast<double>(throughput.bytes);

  std::printf("%-36s %-24s %s\n", "measure", "gatewaysim", "9600-baud 8N1 line");
  std::printf("%-36s %-24s %s\n", "-------", "----------", "------------------");
  const auto row = [](const char* name, const std::string& value, const std::string& wire) {
    std::printf("%-36s %-24s %s\n", name, value.c_str(), wire.c_str());
  };
  const auto format = [](const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return std::string(text);
  };
  const std::string wire = format("%.2f ms for 20 bytes", wireReplyMs);
  row(("reply latency, median (" + std::to_string(latencies.size()) + " runs)").c_str(),
      format("%.3f ms", Percentile(latencies, 0.5)), wire);
  row("reply latency, 90th percentile", format("%.3f ms", Percentile(latencies, 0.9)), wire);
  row("reply latency, maximum",
      format("%.3f ms", *std::max_element(latencies.begin(), latencies.end())), wire);
  row(("idle CPU over " + format("%g", settings.idleSeconds) + " s").c_str(),
      format("%.3f s", idle.cpuSeconds), "-");
  row("peak resident memory", format("%.1f MiB", static_cast<double>(idle.peakKiB) / 1024.0), "-");
  row("reader throughput, bytes", format("%.0f bytes/s", bytesPerSecond),
      format("%.0f bytes/s", kWireBytesPerSecond));
  row("reader throughput, packets", format("%.0f packets/s", packetsPerSecond),
      format("%.1f packets/s", wirePacketsPerSecond));
  row(("  (" + std::to_string(throughput.packets) + " packets, " +
       std::to_string(throughput.bytes) + " bytes)")
          .c_str(),
      format("%.3f s", throughput.seconds),
      format("%.0f s", static_cast<double>(throughput.bytes) / kWireBytesPerSecond));
  row("system calls per packet read", format("%.1f", syscalls.perPacket), "-");
  row("system calls per query and reply", std::to_string(syscalls.perQueryAndReply), "-");
  return 0;
}
