// What each record costs the null-modem relay of gatewaysim-run, and what the fault layer costs
// it with a fault that never fires (`<drop=0`): the same two pseudo-terminal pairs joined by the
// same relay and the same recorder, bytes pushed through both ways at once, with no record, with
// a wire log, a capture or an event record to a file, and with the fault layer. Twice: as fast
// as the slaves take them (the figure: the bytes that arrived, both ways together, over the time
// from the first write to the last read), and paced at 10 MB/s each way (the figure: what each
// record dropped, in the line's bytes).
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
#include "tools/gatewaysim-run/line/fault_layer.h"
#include "tools/gatewaysim-run/line/fault_parse.h"
#include "tools/gatewaysim-run/records/recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

// `total` bytes to `fd`; at `rate` bytes/s when it is not 0.
void WriteAll(int fd, std::size_t total, double rate) {
  std::vector<unsigned char> block(4096);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7);
  const auto start = Clock::now();
  for (std::size_t done = 0; done < total;) {
    if (rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(done / rate)));
    }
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
  RecordDrops dropped;  // what the record did not get
  long long recordBytes = 0;
};

struct Setup {
  const char* name;
  SinkForm form;
  bool recorded;
  const char* fault;
};

// One pass of `total` bytes each way at `rate` (0: as fast as they go).
Pass PushBothWays(std::size_t total, double rate, const Setup& setup, const std::string& path) {
  Pass pass;
  std::string error;
  PtyEnds pairs[2];
  if (!OpenPtyEnds(pairs[0], PtySlave::kRaw, error) ||
      !OpenPtyEnds(pairs[1], PtySlave::kRaw, error)) {
    std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
    return pass;
  }
  Recorder recorder;
  BeginRecorder(recorder);
  UniqueFd file;
  if (setup.recorded) {
    file.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.Valid()) {
      std::perror("relay_bench: cannot open the record");
      return pass;
    }
    AddRecord(recorder, setup.form, file.Get(), "the record " + path);
  }
  if (!StartRecorder(recorder, {"relay_bench", "relay_bench's pairs"}, error)) {
    std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
    return pass;
  }
  RelayDeliver deliver;
  if (RecorderOn(recorder)) {
    deliver = [&recorder](int from, int to, const unsigned char* data, std::size_t size) {
      return DeliverAndRecord(recorder, SentFrom(from), to, data, size);
    };
  }
  FaultLayer faults;
  RelayFilter filter;
  if (setup.fault != nullptr) {
    Fault parsed;
    if (!ParseFault(setup.fault, parsed, error)) {
      std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
      return pass;
    }
    SetUpFaultLayer(faults, {parsed}, 1, recorder);
    filter = [&faults](int from, const unsigned char* data, std::size_t size,
                       const WriteContext& relayPass) {
      return PassWithFaults(faults, from, data, size, relayPass);
    };
  }
  ByteRelay relay;
  if (!StartRelay(relay, pairs[0].master.Get(), pairs[1].master.Get(), error, std::move(deliver),
                  std::move(filter))) {
    std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
    StopRecorder(recorder);
    return pass;
  }
  const int gateway = pairs[0].slave.Get();
  const int host = pairs[1].slave.Get();
  std::size_t arrived[2] = {};
  const auto start = Clock::now();
  std::thread toGateway(WriteAll, host, total, rate);
  std::thread toHost(WriteAll, gateway, total, rate);
  std::thread atGateway([&] { arrived[0] = ReadAll(gateway, total); });
  std::thread atHost([&] { arrived[1] = ReadAll(host, total); });
  atGateway.join();
  atHost.join();
  const auto end = Clock::now();
  toGateway.join();
  toHost.join();
  StopRelay(relay);
  StopRecorder(recorder);
  if (arrived[0] != total || arrived[1] != total) {
    std::fprintf(stderr, "relay_bench: %zu and %zu of %zu bytes arrived\n", arrived[0], arrived[1],
                 total);
    return pass;
  }
  pass.seconds = std::chrono::duration<double>(end - start).count();
  if (setup.recorded) {
    const RecordDrops lost = GivenUp(recorder.writer, recorder.sinks[0].outlet);
    pass.dropped = recorder.sinks[0].dropped;
    pass.dropped.bytes += lost.bytes;
    pass.dropped.units += lost.units;
    pass.recordBytes = static_cast<long long>(::lseek(file.Get(), 0, SEEK_END));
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
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/relay_bench_record." + std::to_string(::getpid());
  const Setup setups[] = {
      {"no record", SinkForm::kWire, false, nullptr},
      {"--wire to a file", SinkForm::kWire, true, nullptr},
      {"--pcap to a file", SinkForm::kCapture, true, nullptr},
      {"--events to a file", SinkForm::kEvents, true, nullptr},
      {"--fault '<drop=0'", SinkForm::kWire, false, "<drop=0"},
  };
  constexpr std::size_t kSetups = std::size(setups);
  std::vector<double> speeds[kSetups];
  std::vector<double> dropsAtFull[kSetups];
  std::vector<double> dropsPaced[kSetups];
  Pass last[kSetups];
  // Interleaved, so that the machine's moods fall on all alike.
  for (int i = 0; i < runs; ++i) {
    for (std::size_t s = 0; s < kSetups; ++s) {
      const Pass full = PushBothWays(total, 0, setups[s], path);
      ::unlink(path.c_str());
      if (full.seconds < 0) return 1;
      speeds[s].push_back(2.0 * static_cast<double>(total) / full.seconds / 1e6);
      dropsAtFull[s].push_back(static_cast<double>(full.dropped.bytes));
      last[s] = full;
    }
  }
  // At 10 MB/s each way, a shorter stream: the figure is what is dropped, not the speed.
  const std::size_t pacedTotal = (smoke ? 1 : 10) * 1000 * 1000;
  for (int i = 0; i < runs; ++i) {
    for (std::size_t s = 1; s < 4; ++s) {
      const Pass paced = PushBothWays(pacedTotal, 10e6, setups[s], path);
      ::unlink(path.c_str());
      if (paced.seconds < 0) return 1;
      dropsPaced[s].push_back(static_cast<double>(paced.dropped.bytes));
    }
  }
  const double plain = Median(speeds[0]);
  std::printf("\nnull-modem relay, %zu MiB each way at once, median of %d runs each\n", total >> 20,
              runs);
  for (std::size_t s = 0; s < kSetups; ++s) {
    const double speed = Median(speeds[s]);
    std::printf("    %-30s %8.1f MB/s   (%.2fx)", setups[s].name, speed, speed / plain);
    if (setups[s].recorded) {
      std::printf("   dropped %.0f bytes (median); last run: %lld units dropped, %.1f MB record",
                  Median(dropsAtFull[s]), static_cast<long long>(last[s].dropped.units),
                  static_cast<double>(last[s].recordBytes) / 1e6);
    }
    std::printf("\n");
  }
  std::printf("\npaced at 10 MB/s each way, %zu MB each way, median of %d runs each\n",
              pacedTotal / 1000000, runs);
  for (std::size_t s = 1; s < 4; ++s) {
    const auto most = *std::max_element(dropsPaced[s].begin(), dropsPaced[s].end());
    std::printf("    %-30s dropped %.0f bytes (median), %.0f at most\n", setups[s].name,
                Median(dropsPaced[s]), most);
  }
  return 0;
}
