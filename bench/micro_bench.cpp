// In-process micro-benchmarks of the code on every reply's path: laying out the data packet
// and its dump line, and formatting the header trace. Results to stderr.
#include <benchmark/benchmark.h>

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
    auto dump = FormatPacketDump(*packet);
    benchmark::DoNotOptimize(packet);
    benchmark::DoNotOptimize(dump);
  }
}
BENCHMARK(BuildTheReplysPacket);

void BuildTheLargestPacket(benchmark::State& state) {
  const std::vector<Reading> readings(MaxReadings, Reading{7, 300});
  for (auto _ : state) {
    std::uint8_t totalLength = 0;
    auto packet = BuildDataPacket(DataPacketType, 0, 41, totalLength, readings);
    auto dump = FormatPacketDump(*packet);
    benchmark::DoNotOptimize(packet);
    benchmark::DoNotOptimize(dump);
  }
  state.SetBytesProcessed(state.iterations() * 253);
}
BENCHMARK(BuildTheLargestPacket);

void FormatTheHeaderTrace(benchmark::State& state) {
  const PacketHeader header{PacketStartByte, 0x1234, QueryPacketType, 14};
  for (auto _ : state) {
    auto text = FormatPacketHeader(header);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(FormatTheHeaderTrace);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);  // no colour
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
