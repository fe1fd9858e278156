// What the wire log costs the null-modem relay of gatewaysim-run, and what the fault layer costs
// it with a fault that never fires (`<drop=0`): the same two pseudo-terminal pairs joined by the
// same relay, bytes pushed through both ways at once as fast as the slaves take them, with no
// log, with a wire log to a file, with the fault layer, and with a capture to a file (whose
// decoding runs on the relay's thread). The figure is the bytes that arrived, both ways together,
// over the time from the first write to the last read.
//
//   relay_bench [--smoke]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plumbing/byte_relay.h"
#include "plumbing/pty_ends.h"
#include "tools/gatewaysim-run/fault_layer.h"
#include "tools/gatewaysim-run/fault_parse.h"
#include "tools/gatewaysim-run/line_capture.h"
#include "tools/gatewaysim-run/wire_log.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteAll(int fd, std::size_t total) {
  std::vector<unsigned char> block(4096);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7);
  for (std::size_t done = 0; done < total;) {
    const ssize_t put = ::write(fd, block.data(), std::min(block.size(), total - done));
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

std::size_t ReadAll(int fd, std::size_t total) {
  std::vector<unsigned char> block(65536);
  std::size_t done = 0;
  while (done < total) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

struct Pass {
  double seconds = -1;
  std::size_t logLines = 0;      // chunk lines in the wire log
  std::size_t unitLines = 0;     // lines that say what a unit was ("... = > query to 0x0000")
  std::size_t droppedNotes = 0;  // "# ... not logged" lines
  long long logBytes = 0;
};

// One pass of `total` bytes each way; with `wirePath`, a wire log there; with `fault`, the fault
// layer with that fault; with `pcapPath`, a capture there.
int OpenForTheBench(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

Pass PushBothWays(std::size_t total, const std::string& wirePath, const std::string& fault = "",
                  const std::string& pcapPath = "") {
  Pass pass;
  std::string error;
  PtyEnds pairs[2];
  if (!OpenPtyEnds(pairs[0], PtySlave::kRaw, error) ||
      !OpenPtyEnds(pairs[1], PtySlave::kRaw, error)) {
    std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
    return pass;
  }
  WireLog wire;
  RelayObserver observer;
  if (!wirePath.empty()) {
    if (!OpenWireLog(wire, OpenForTheBench(wirePath), wirePath, error)) {
      std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
      return pass;
    }
    observer = [&wire](int from, const unsigned char* data, std::size_t size) {
      NoteWireChunk(wire, from == 1, data, size);
    };
  }
  LineCapture capture;
  if (!pcapPath.empty()) {
    if (!OpenLineCapture(capture, OpenForTheBench(pcapPath), pcapPath, error)) {
      std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
      return pass;
    }
    StartLineCapture(capture, "relay_bench", "relay_bench's pairs");
    observer = [&capture](int from, const unsigned char* data, std::size_t size) {
      NoteCaptureChunk(capture, from == 1, data, size);
    };
  }
  FaultLayer faults;
  RelayFilter filter;
  if (!fault.empty()) {
    Fault parsed;
    if (!ParseFault(fault, parsed, error)) {
      std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
      return pass;
    }
    LineRecord record;
    if (!wirePath.empty()) record.wire = &wire;
    SetUpFaultLayer(faults, {parsed}, 1, record);
    filter = [&faults](int from, const unsigned char* data, std::size_t size,
                       const RelayPass& relayPass) {
      return PassWithFaults(faults, from, data, size, relayPass);
    };
  }
  ByteRelay relay;
  if (!StartRelay(relay, pairs[0].master.Get(), pairs[1].master.Get(), error, std::move(observer),
                  std::move(filter))) {
    std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
    CloseWireLog(wire);
    return pass;
  }
  const int gateway = pairs[0].slave.Get();
  const int host = pairs[1].slave.Get();
  std::size_t arrived[2] = {};
  const auto start = Clock::now();
  std::thread toGateway(WriteAll, host, total);
  std::thread toHost(WriteAll, gateway, total);
  std::thread atGateway([&] { arrived[0] = ReadAll(gateway, total); });
  std::thread atHost([&] { arrived[1] = ReadAll(host, total); });
  atGateway.join();
  atHost.join();
  const auto end = Clock::now();
  toGateway.join();
  toHost.join();
  StopRelay(relay);
  CloseWireLog(wire);
  CloseLineCapture(capture);
  if (arrived[0] != total || arrived[1] != total) {
    std::fprintf(stderr, "relay_bench: %zu and %zu of %zu bytes arrived\n", arrived[0], arrived[1],
                 total);
    return pass;
  }
  pass.seconds = std::chrono::duration<double>(end - start).count();
  if (!wirePath.empty()) {
    if (std::FILE* log = std::fopen(wirePath.c_str(), "r")) {
      // Each line's first character and its twelfth, which is '=' on a unit's line.
      std::size_t column = 0;
      char first = 0;
      for (int c; (c = std::fgetc(log)) != EOF;) {
        ++pass.logBytes;
        if (column == 0) first = static_cast<char>(c);
        if (column == 11 && c == '=') ++pass.unitLines;
        if (column == 11 && c != '=' && first != '#') ++pass.logLines;
        if (column == 0 && c == '#') ++pass.droppedNotes;
        column = c == '\n' ? 0 : column + 1;
      }
      std::fclose(log);
    }
  }
  return pass;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  const std::size_t total = (smoke ? 1 : 16) << 20;
  const int runs = smoke ? 1 : 7;
  const char* tmp = std::getenv("TMPDIR");
  const std::string wirePath = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                               "/relay_bench_wire." + std::to_string(::getpid());

  std::vector<double> plain;
  std::vector<double> logged;
  std::vector<double> faulted;
  std::vector<double> captured;
  const std::string pcapPath = wirePath + ".pcapng";
  Pass last;
  // Interleaved, so that the machine's moods fall on both alike.
  for (int i = 0; i < runs; ++i) {
    const Pass without = PushBothWays(total, "");
    const Pass with = PushBothWays(total, wirePath);
    ::unlink(wirePath.c_str());
    const Pass unfired = PushBothWays(total, "", "<drop=0");
    const Pass capturing = PushBothWays(total, "", "", pcapPath);
    ::unlink(pcapPath.c_str());
    if (without.seconds < 0 || with.seconds < 0 || unfired.seconds < 0 || capturing.seconds < 0) {
      return 1;
    }
    captured.push_back(2.0 * static_cast<double>(total) / capturing.seconds / 1e6);
    faulted.push_back(2.0 * static_cast<double>(total) / unfired.seconds / 1e6);
    plain.push_back(2.0 * static_cast<double>(total) / without.seconds / 1e6);
    logged.push_back(2.0 * static_cast<double>(total) / with.seconds / 1e6);
    last = with;
  }
  const double a = Median(plain);
  const double b = Median(logged);
  std::printf("\nnull-modem relay, %zu MiB each way at once, median of %d runs each\n", total >> 20,
              runs);
  std::printf("    no wire log                  %8.1f MB/s\n", a);
  std::printf("    --wire to a file             %8.1f MB/s   (%.2fx)\n", b, b / a);
  std::printf(
      "      last run's log: %zu chunk lines, %zu unit lines, %zu notes of chunks dropped, %.1f "
      "MB\n",
      last.logLines, last.unitLines, last.droppedNotes, static_cast<double>(last.logBytes) / 1e6);
  const double c = Median(faulted);
  std::printf("    --fault '<drop=0' (never fires) %6.1f MB/s   (%.2fx)\n", c, c / a);
  const double d = Median(captured);
  std::printf("    --pcap to a file             %8.1f MB/s   (%.2fx)\n", d, d / a);
  return 0;
}
