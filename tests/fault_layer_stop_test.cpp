// The fault layer when the relay is told to stop in the middle of a chunk (a long stall cut
// short): what the host sent after that chunk must not be passed on past the hole the stop
// left, and the faults on the cut chunk's bytes are said once, in the bytes' order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plumbing/byte_relay.h"
#include "plumbing/unique_fd.h"
#include "tests/relay_sockets.h"
#include "tests/wire_log_lines.h"
#include "tools/gatewaysim-run/line/fault_layer.h"
#include "tools/gatewaysim-run/line/fault_parse.h"
#include "tools/gatewaysim-run/records/recorder.h"

namespace {

struct StopCase {
  const char* name;
  std::vector<const char*> faults;
  std::string before;  // what arrives at the gateway before the stall
  std::vector<std::string> log;
};

class FaultLayerStop : public testing::TestWithParam<StopCase> {};

TEST_P(FaultLayerStop, WhatCameAfterTheCutChunkIsNotPassedOnAndItsFaultsAreSaidInOrder) {
  const StopCase& test = GetParam();
  std::string path = std::filesystem::temp_directory_path() / "fault_layer_stop_test.XXXXXX";
  const UniqueFd log(::mkstemp(path.data()));
  ASSERT_TRUE(log.Valid());
  ::unlink(path.c_str());
  SocketEnds gateway = MakeEnds();
  SocketEnds host = MakeEnds();
  std::string error;
  std::vector<Fault> faults;
  for (const char* text : test.faults) {
    Fault fault;
    ASSERT_TRUE(ParseFault(text, fault, error)) << error;
    faults.push_back(fault);
  }
  Recorder recorder;
  BeginRecorder(recorder);
  AddRecord(recorder, SinkForm::kWire, log.Get(), "the wire log");
  ASSERT_TRUE(StartRecorder(recorder, {"test", "the test's sockets"}, error)) << error;
  FaultLayer layer;
  SetUpFaultLayer(layer, faults, 1, recorder);
  const RelayDeliver deliver = [&recorder](int from, int to, const unsigned char* data,
                                           std::size_t size) {
    return DeliverAndRecord(recorder, SentFrom(from), to, data, size);
  };
  const RelayFilter filter = [&layer](int from, const unsigned char* data, std::size_t size,
                                      const WriteContext& context) {
    return PassWithFaults(layer, from, data, size, context);
  };
  ByteRelay relay;
  ASSERT_TRUE(StartRelay(relay, gateway.relays.Get(), host.relays.Get(), error, deliver, filter))
      << error;
  EXPECT_EQ(::write(host.ours.Get(), "ABCDEF", 6), 6);
  EXPECT_EQ(Arrived(gateway.ours.Get(), 2), test.before);
  // Read by the relay only after the stall, which the stop cuts short: it is still waiting.
  EXPECT_EQ(::write(host.ours.Get(), "GH", 2), 2);
  StopRelay(relay);
  FlushFaultNotes(layer);
  EXPECT_TRUE(StopRecorder(recorder));
  EXPECT_EQ(Waiting(gateway.ours.Get()), "");
  EXPECT_EQ(UntimedLines(ReadOpenFile(log.Get())), test.log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultLayerStop,
    testing::Values(StopCase{"Whole",
                             {">stall=2:10000"},
                             "AB",
                             {"> 41 42", "! > stall at sent byte 2: 10000 ms",
                              "= > 2 bytes outside any packet: 41 42"}},
                    StopCase{
                        "ByBytes",
                        {">stall=2:10000", ">flip=1"},
                        "CR",
                        {"! > flip at sent byte 0: 41 -> 43", "! > flip at sent byte 1: 42 -> 52",
                         "> 43 52", "! > stall at sent byte 2: 10000 ms",
                         "! > flip at sent byte 2: 43 -> 53", "! > flip at sent byte 3: 44 -> 04",
                         "! > flip at sent byte 4: 45 -> 55", "! > flip at sent byte 5: 46 -> 56",
                         "= > 2 bytes outside any packet: 43 52"}}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
