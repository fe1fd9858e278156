// In-process micro-benchmarks of the code on every reply's path: laying out the data packet
// (with its dump line) and the header trace. The trace goes to /dev/null; results to stderr.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "protocol/packet.h"
#include "protocol/packet_builder.h"

namespace {

void BuildTheReplysPacket(benchmark::State& state) {
  const Reading readings[] = {{1, 69}, {2, 0}, {3, 34}, {4, 67}};
  for (auto _ : state) {
    std::uint8_t totalLength = 0;
    auto packet = BuildDataPacket(DataPacketType, 0, 41, totalLength, readings);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BuildTheReplysPacket);

void BuildTheLargestPacket(benchmark::State& state) {
  const std::vector<Reading> readings(MaxReadings, Reading{7, 300});
  for (auto _ : state) {
    std::uint8_t totalLength = 0;
    auto packet = BuildDataPacket(DataPacketType, 0, 41, totalLength, readings);
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(state.iterations() * 253);
}
BENCHMARK(BuildTheLargestPacket);

void PrintTheHeaderTrace(benchmark::State& state) {
  const PacketHeader header{PacketStartByte, 0x1234, QueryPacketType, 14};
  for (auto _ : state) PrintPacketHeader(header);
}
BENCHMARK(PrintTheHeaderTrace);

}  // namespace

int main(int argc, char** argv) {
  // The code under test prints on standard output; what it prints is not what is measured.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  std::ios::sync_with_stdio(false);
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);  // no colour
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
