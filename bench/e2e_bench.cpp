// Measures the built gatewaysim as a user runs it, over a pseudo-terminal: reply latency, idle
// cost, memory, reader throughput and system calls, each beside the floor (bench/floor.c, the
// least program that does the same job faithfully, run interleaved with it in the same run), the
// ratio of the two, and what a real 9600-baud 8N1 line allows; then how the cost grows with
// the number of lines. Every figure comes from a run whose output was checked first: a wrong
// reply or trace stops the benchmark instead of being timed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/packet_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// 9600 baud, one start bit, eight data bits, one stop bit: ten bit times a byte.
constexpr double kWireBytesPerSecond = 9600.0 / 10.0;

struct Settings {
  std::string gatewaysim;
  std::string floor;
  int latencyRuns = 31;
  double idleSeconds = 5;
  int throughputPackets = 20000;
  int throughputRuns = 7;
  int syscallPackets = 1000;
  std::vector<int> lineCounts = {1, 8, 64};
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "gatewaysim_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string ScratchFile(const std::string& name) {
  return "/tmp/gatewaysim-bench-" + std::to_string(getpid()) + "-" + name;
}

// `program` on a fresh pair, its trace going to `log`, the line configured and ready.
std::unique_ptr<ChildProcess> StartProgram(const std::string& program, PtyPair& pty,
                                           const std::string& log,
                                           std::vector<std::string> prefix = {}) {
  ChildOptions options;
  options.Set("COM2", pty.SlavePath());
  options.stdoutPath = log;
  prefix.push_back(program);
  auto sim = std::make_unique<ChildProcess>(prefix, options);
  if (!pty.WaitForSettings(LineConfigured, 30s)) Fail(program + " did not configure the line");
  return sim;
}

std::unique_ptr<ChildProcess> StartSimulator(const Settings& settings, PtyPair& pty,
                                             const std::string& log,
                                             std::vector<std::string> prefix = {}) {
  return StartProgram(settings.gatewaysim, pty, log, std::move(prefix));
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

// Both contenders' figures for one measure.
struct Pair {
  std::vector<double> product;
  std::vector<double> floor;
};

// One fresh run answering its first query, trace to a file as a user's log would be: the
// latency, once the reply's bytes and the trace are checked.
double ReplyLatencyMs(const std::string& program) {
  const std::string log = ScratchFile("latency.log");
  PtyPair pty;
  auto sim = StartProgram(program, pty, log);
  pty.Send(kQuery);
  const auto sent = Clock::now();
  ExpectReply(pty, kFirstReply);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  // The trace is out before the data packet goes on the line.
  if (ReadFile(log) != ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply)) {
    Fail(program + ": the trace of the first reply is wrong");
  }
  std::remove(log.c_str());
  return ms;
}

// Interleaved, the order swapped every run, so that neither contender has the quieter moments.
Pair ReplyLatenciesMs(const Settings& settings) {
  Pair latencies;
  for (int run = 0; run < settings.latencyRuns; ++run) {
    if (run % 2 == 0) {
      latencies.product.push_back(ReplyLatencyMs(settings.gatewaysim));
      latencies.floor.push_back(ReplyLatencyMs(settings.floor));
    } else {
      latencies.floor.push_back(ReplyLatencyMs(settings.floor));
      latencies.product.push_back(ReplyLatencyMs(settings.gatewaysim));
    }
  }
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

IdleCost MeasureIdle(const Settings& settings, const std::string& program) {
  PtyPair pty;
  const std::string log = ScratchFile("idle.log");
  auto sim = StartProgram(program, pty, log);
  const double before = CpuSeconds(sim->Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
  const IdleCost cost{CpuSeconds(sim->Pid()) - before, PeakResidentKiB(sim->Pid())};
  if (!sim->Running()) Fail(program + " stopped while idle");
  std::remove(log.c_str());
  return cost;
}

// Packets of every length in turn and types other than a query, then one query to mark the
// end; the trace each packet must produce comes along.
struct Stream {
  Bytes bytes;
  std::string trace;
};

// The stream with its closing query, and the trace it must produce.
Stream EndedByAQuery(Stream stream) {
  stream.bytes.insert(stream.bytes.end(), kQuery.begin(), kQuery.end());
  ExpectedGateway gateway;
  gateway.Feed(stream.bytes);
  if (gateway.Replies() != kFirstReply) Fail("the stream's closing reply is not the first");
  stream.trace = gateway.Trace();
  return stream;
}

Stream MixedPackets(int count) {
  PacketStream packets(9600);
  const StreamShape shape{.lengthsInTurn = true};
  Stream stream;
  while (packets.Packets() < count) {
    const Bytes item = packets.Next(shape);
    stream.bytes.insert(stream.bytes.end(), item.begin(), item.end());
  }
  return EndedByAQuery(std::move(stream));
}

// Packets of one length alone, types other than a query, then the query that ends the stream.
Stream FixedPackets(int count, int length) {
  PacketStream draws(9601);
  Stream stream;
  for (int i = 0; i < count; ++i) {
    const int address = draws.Draw(65536);
    const Bytes header = {PacketStartByte, static_cast<std::uint8_t>(address & 0xFF),
                          static_cast<std::uint8_t>(address >> 8), 0x41,
                          static_cast<std::uint8_t>(length - 5)};
    stream.bytes.insert(stream.bytes.end(), header.begin(), header.end());
    for (int b = 5; b < length; ++b) {
      stream.bytes.push_back(static_cast<std::uint8_t>(draws.Draw(256)));
    }
  }
  return EndedByAQuery(std::move(stream));
}

// The lengths whose reader throughput is measured alone: the shortest packet (a header and no
// payload), a reply's length, the longest.
constexpr int kFixedLengths[] = {5, 19, 260};

struct Throughput {
  int packets;
  std::size_t bytes;
  double seconds;
  double cpuSeconds;  // the reader's own, from the first byte sent to the reply
};

// Seconds the process has run on a CPU, to the nanosecond (/proc/PID/schedstat): the stream's
// share of a tick-counted figure would be off by a tick in ten.
double RunSeconds(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/schedstat"));
  double nanoseconds = 0;
  stat >> nanoseconds;
  return nanoseconds / 1e9;
}

Throughput MeasureThroughput(int packets, const std::string& program, const Stream& stream) {
  PtyPair pty;
  const std::string log = ScratchFile("throughput.log");
  auto sim = StartProgram(program, pty, log);
  const double cpuBefore = RunSeconds(sim->Pid());
  const auto started = Clock::now();
  std::thread peer([&] { pty.Send(stream.bytes); });
  // The reply to the closing query comes once every packet before it has been read.
  const Bytes reply = pty.Receive(kFirstReply.size(), 300s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpuSeconds = RunSeconds(sim->Pid()) - cpuBefore;
  peer.join();
  if (reply != kFirstReply) Fail("the closing reply's bytes are wrong");
  sim->Kill();
  if (ReadFile(log) != stream.trace)
    Fail(program + ": the trace of the stream is not what was sent");
  std::remove(log.c_str());
  return Throughput{packets, stream.bytes.size(), seconds, cpuSeconds};
}

// System calls of one whole run under strace, stopped after `send` and the reply (if any).
long SyscallsOfRun(const std::string& program, const Bytes& send, bool reply) {
  PtyPair pty;
  const std::string summary = ScratchFile("strace.txt");
  const std::string log = ScratchFile("strace.log");
  auto tracer = StartProgram(program, pty, log, {"strace", "-f", "-c", "-o", summary});
  std::thread peer([&] { pty.Send(send); });
  if (reply) ExpectReply(pty, kFirstReply);
  peer.join();
  if (!reply) pty.WaitForPending(0, 60s);
  // The reply's last calls (the drain, the re-armed reads) come after its bytes are out and,
  // slowed by strace, can still be under way: the count waits for the pause.
  if (reply) std::this_thread::sleep_for(200ms);
  // The traced program is strace's child; ending it lets strace write its summary.
  const std::string children = ReadFile("/proc/" + std::to_string(tracer->Pid()) + "/task/" +
                                        std::to_string(tracer->Pid()) + "/children");
  const pid_t sim = static_cast<pid_t>(std::atol(children.c_str()));
  if (sim <= 0) Fail("cannot find the traced gatewaysim");
  kill(sim, SIGKILL);
  if (!tracer->WaitForExit(30s)) Fail("strace did not finish");
  // Each row: % time, seconds, usecs/call, calls, errors (may be blank), name. The reply's pause
  // turns (sched_yield) are the pause, not the reply, and their number is only how long the
  // run lasted before it was stopped.
  std::istringstream lines(ReadFile(summary));
  long calls = -1;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    if (field.size() < 5 || field.back() == "total" || field.back() == "syscall" ||
        field.back() == "sched_yield" ||
        field[0].find_first_not_of("0123456789.") != std::string::npos) {
      continue;
    }
    calls = std::max(calls, 0L) + std::stol(field[3]);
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

Syscalls MeasureSyscalls(const Settings& settings, const std::string& program,
                         const Stream& packets) {
  const long startUp = SyscallsOfRun(program, {}, false);
  const long oneQuery = SyscallsOfRun(program, kQuery, true);
  const long withPackets = SyscallsOfRun(program, packets.bytes, true);
  return Syscalls{static_cast<double>(withPackets - oneQuery) / settings.syscallPackets,
                  oneQuery - startUp};
}

// Packets per second, interleaved runs of both contenders, and each run's CPU a packet (µs).
Pair Throughputs(const Settings& settings, const Stream& stream, Throughput& one, Pair& cpu) {
  Pair rates;
  for (int run = 0; run < settings.throughputRuns; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool product = (run + turn) % 2 == 0;
      const Throughput measured = MeasureThroughput(
          settings.throughputPackets, product ? settings.gatewaysim : settings.floor, stream);
      (product ? rates.product : rates.floor).push_back(measured.packets / measured.seconds);
      (product ? cpu.product : cpu.floor).push_back(1e6 * measured.cpuSeconds / measured.packets);
      if (product) one = measured;
    }
  }
  return rates;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct LinesCost {
  int lines;
  double idleCpuSeconds;
  double residentMiB;
  double medianLatencyMs;
  double maxLatencyMs;
};

// N simulators on N lines at once: what they cost idle together, then each one's first reply.
LinesCost MeasureLines(const Settings& settings, int lines) {
  std::vector<std::unique_ptr<PtyPair>> pairs;
  std::vector<std::unique_ptr<ChildProcess>> sims;
  for (int i = 0; i < lines; ++i) {
    pairs.push_back(std::make_unique<PtyPair>());
    sims.push_back(StartSimulator(settings, *pairs.back(), "/dev/null"));
  }
  double before = 0;
  for (const auto& sim : sims) before += CpuSeconds(sim->Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
  LinesCost cost{lines, 0, 0, 0, 0};
  for (const auto& sim : sims) {
    cost.idleCpuSeconds += CpuSeconds(sim->Pid());
    cost.residentMiB += static_cast<double>(ResidentKiB(sim->Pid())) / 1024.0;
  }
  cost.idleCpuSeconds -= before;
  std::vector<double> latencies;
  for (auto& pair : pairs) {
    pair->Send(kQuery);
    const auto sent = Clock::now();
    ExpectReply(*pair, kFirstReply);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  // Each reply's pause busies a core for 15 s: no need to wait them out.
  sims.clear();
  cost.medianLatencyMs = Percentile(latencies, 0.5);
  cost.maxLatencyMs = *std::max_element(latencies.begin(), latencies.end());
  return cost;
}

Settings ParseSettings(int argc, char** argv) {
  if (argc < 3) Fail("usage: gatewaysim_bench GATEWAYSIM FLOOR [--smoke]");
  Settings settings;
  settings.gatewaysim = argv[1];
  settings.floor = argv[2];
  if (argc > 3 && std::string(argv[3]) == "--smoke") {
    settings.latencyRuns = 3;
    settings.idleSeconds = 1;
    settings.throughputPackets = 1000;
    settings.throughputRuns = 1;
    settings.syscallPackets = 200;
    settings.lineCounts = {1, 4};
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = ParseSettings(argc, argv);
  const Pair latencies = ReplyLatenciesMs(settings);
  const IdleCost idle = MeasureIdle(settings, settings.gatewaysim);
  const IdleCost floorIdle = MeasureIdle(settings, settings.floor);
  Throughput throughput{};
  Pair cpu;
  const Pair rates =
      Throughputs(settings, MixedPackets(settings.throughputPackets), throughput, cpu);
  std::vector<Pair> fixedRates;
  std::vector<Pair> fixedCpu(std::size(kFixedLengths));
  for (std::size_t i = 0; i < std::size(kFixedLengths); ++i) {
    Throughput ignored{};
    fixedRates.push_back(Throughputs(settings,
                                     FixedPackets(settings.throughputPackets, kFixedLengths[i]),
                                     ignored, fixedCpu[i]));
  }
  const Stream syscallStream = MixedPackets(settings.syscallPackets);
  const Syscalls syscalls = MeasureSyscalls(settings, settings.gatewaysim, syscallStream);
  const Syscalls floorSyscalls = MeasureSyscalls(settings, settings.floor, syscallStream);
  std::vector<std::pair<Syscalls, Syscalls>> fixedSyscalls;
  for (const int length : kFixedLengths) {
    const Stream stream = FixedPackets(settings.syscallPackets, length);
    fixedSyscalls.emplace_back(MeasureSyscalls(settings, settings.gatewaysim, stream),
                               MeasureSyscalls(settings, settings.floor, stream));
  }

  const double wireReplyMs = 1000.0 * static_cast<double>(kFirstReply.size()) / kWireBytesPerSecond;
  const double wirePacketsPerSecond =
      kWireBytesPerSecond * throughput.packets / static_cast<double>(throughput.bytes);
  const double bytesPerPacket = static_cast<double>(throughput.bytes) / throughput.packets;

  const auto format = [](const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return std::string(text);
  };
  const auto row = [](const std::string& name, const std::string& product, const std::string& floor,
                      const std::string& ratio, const std::string& wire) {
    std::printf("%-42s %-16s %-16s %-8s %s\n", name.c_str(), product.c_str(), floor.c_str(),
                ratio.c_str(), wire.c_str());
  };
  const auto ratio = [&](double product, double floor) {
    return floor > 0 ? format("%.2fx", product / floor) : std::string("-");
  };
  row("measure", "gatewaysim", "floor", "ratio", "9600-baud 8N1 line");
  row("-------", "----------", "-----", "-----", "------------------");
  const std::string wire = format("%.2f ms for 20 bytes", wireReplyMs);
  const std::string runs = std::to_string(latencies.product.size());
  for (const auto& [name, fraction] : std::vector<std::pair<std::string, double>>{
           {"median (" + runs + " runs each)", 0.5}, {"90th percentile", 0.9}, {"maximum", 1.0}}) {
    const double product = Percentile(latencies.product, fraction);
    const double floor = Percentile(latencies.floor, fraction);
    row("first-reply latency, " + name, format("%.3f ms", product), format("%.3f ms", floor),
        ratio(product, floor), wire);
  }
  row("idle CPU over " + format("%g", settings.idleSeconds) + " s",
      format("%.3f s", idle.cpuSeconds), format("%.3f s", floorIdle.cpuSeconds), "-", "-");
  row("peak resident memory", format("%.2f MiB", static_cast<double>(idle.peakKiB) / 1024.0),
      format("%.2f MiB", static_cast<double>(floorIdle.peakKiB) / 1024.0),
      ratio(static_cast<double>(idle.peakKiB), static_cast<double>(floorIdle.peakKiB)), "-");
  const double productRate = Percentile(rates.product, 0.5);
  const double floorRate = Percentile(rates.floor, 0.5);
  row("reader throughput, packets (median)", format("%.0f packets/s", productRate),
      format("%.0f packets/s", floorRate), ratio(productRate, floorRate),
      format("%.1f packets/s", wirePacketsPerSecond));
  row("reader throughput, bytes (median)", format("%.0f bytes/s", productRate * bytesPerPacket),
      format("%.0f bytes/s", floorRate * bytesPerPacket), ratio(productRate, floorRate),
      format("%.0f bytes/s", kWireBytesPerSecond));
  row("  (" + std::to_string(throughput.packets) + " packets, " + std::to_string(throughput.bytes) +
          " bytes, " + std::to_string(rates.product.size()) + " runs each)",
      "", "", "", "");
  for (std::size_t i = 0; i < fixedRates.size(); ++i) {
    const double product = Percentile(fixedRates[i].product, 0.5);
    const double floor = Percentile(fixedRates[i].floor, 0.5);
    row("reader throughput, " + std::to_string(kFixedLengths[i]) + "-byte packets",
        format("%.0f packets/s", product), format("%.0f packets/s", floor), ratio(product, floor),
        format("%.1f packets/s", kWireBytesPerSecond / kFixedLengths[i]));
  }
  // The reader's CPU a packet: what it costs whatever else runs, where the rate above is
  // the machine's to give.
  const auto cpuRow = [&](const std::string& name, const Pair& each) {
    const double product = Percentile(each.product, 0.5);
    const double floor = Percentile(each.floor, 0.5);
    row(name, format("%.2f us", product), format("%.2f us", floor), ratio(product, floor), "-");
  };
  cpuRow("reader CPU a packet, mixed (median)", cpu);
  for (std::size_t i = 0; i < fixedCpu.size(); ++i) {
    cpuRow("reader CPU a packet, " + std::to_string(kFixedLengths[i]) + " bytes", fixedCpu[i]);
  }
  row("system calls per packet read", format("%.1f", syscalls.perPacket),
      format("%.1f", floorSyscalls.perPacket), ratio(syscalls.perPacket, floorSyscalls.perPacket),
      "-");
  row("  (" + std::to_string(settings.syscallPackets) + " packets of mixed lengths)", "", "", "",
      "");
  for (std::size_t i = 0; i < fixedSyscalls.size(); ++i) {
    const auto& [product, floor] = fixedSyscalls[i];
    row("system calls per " + std::to_string(kFixedLengths[i]) + "-byte packet",
        format("%.1f", product.perPacket), format("%.1f", floor.perPacket),
        ratio(product.perPacket, floor.perPacket), "-");
  }
  row("system calls per query and reply", std::to_string(syscalls.perQueryAndReply),
      std::to_string(floorSyscalls.perQueryAndReply),
      ratio(static_cast<double>(syscalls.perQueryAndReply),
            static_cast<double>(floorSyscalls.perQueryAndReply)),
      "-");

  std::printf("\n%-8s %-22s %-22s %-22s %s\n", "lines", "idle CPU, all", "resident, all",
              "first reply, median", "first reply, maximum");
  for (const int lines : settings.lineCounts) {
    const LinesCost cost = MeasureLines(settings, lines);
    std::printf(
        "%-8d %-22s %-22s %-22s %s\n", lines,
        (format("%.3f s", cost.idleCpuSeconds) + " over " + format("%g s", settings.idleSeconds))
            .c_str(),
        (format("%.1f MiB", cost.residentMiB) + " (" + format("%.2f", cost.residentMiB / lines) +
         " a line)")
            .c_str(),
        format("%.3f ms", cost.medianLatencyMs).c_str(),
        format("%.3f ms", cost.maxLatencyMs).c_str());
  }
  return 0;
}
