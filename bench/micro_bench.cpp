// In-process micro-benchmarks of the code on every reply's path: laying out the data packet
// and its dump line, and formatting the header trace; and the wire log's decoding and hex.
// Results to stderr.
#include <benchmark/benchmark.h>

#include <iostream>
#include <string>
#include <vector>

#include "protocol/hex_text.h"
#include "protocol/packet.h"
#include "protocol/packet_builder.h"
#include "protocol/stream_decoder.h"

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

// What the wire log's decoding costs its writer: the relay benchmark's stream (byte i is i * 7,
// so a start byte and an acknowledgement come every 256 bytes) followed in 4 KiB chunks, each
// unit said in words.
void DecodeAndDescribeAStream(benchmark::State& state) {
  std::vector<std::uint8_t> chunk(4096);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  StreamDecoder decoder;
  std::vector<StreamUnit> units;
  std::size_t said = 0;
  for (auto _ : state) {
    PushBytes(decoder, chunk, units);
    for (const StreamUnit& unit : units) said += DescribeUnit(unit).size();
    units.clear();
  }
  benchmark::DoNotOptimize(said);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(DecodeAndDescribeAStream);

// What the wire log's chunk lines cost its writer: the same stream's bytes in hex, each after a
// space, 4 KiB at a time.
void LayOutAChunkInHex(benchmark::State& state) {
  std::vector<std::uint8_t> chunk(4096);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  std::string line;
  for (auto _ : state) {
    line.clear();
    AppendHex(chunk, kHexEachSpaced, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(LayOutAChunkInHex);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);  // no colour
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
