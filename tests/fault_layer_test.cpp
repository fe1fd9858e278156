// The fault layer taking its plan's steps on a real relay (a socket pair at each end) with the
// recorder's wire log: a hang-up with the host line's actions in its place, called while the
// other direction is held, after what came before it was delivered, and said in the log.
#include "tools/gatewaysim-run/line/fault_layer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "plumbing/byte_relay.h"
#include "plumbing/unique_fd.h"
#include "tests/relay_sockets.h"
#include "tests/wire_log_lines.h"
#include "tools/gatewaysim-run/line/fault_parse.h"
#include "tools/gatewaysim-run/records/recorder.h"

namespace {

TEST(FaultLayer, HangUpIsTakenWithTheOtherDirectionHeldAfterWhatCameBefore) {
  std::string path = std::filesystem::temp_directory_path() / "fault_layer_test.XXXXXX";
  const UniqueFd log(::mkstemp(path.data()));
  ASSERT_TRUE(log.Valid());
  ::unlink(path.c_str());
  SocketEnds gateway = MakeEnds();
  SocketEnds host = MakeEnds();
  std::string error;
  Fault fault;
  ASSERT_TRUE(ParseFault("<hangup=3:0", fault, error)) << error;
  Recorder recorder;
  BeginRecorder(recorder);
  AddRecord(recorder, SinkForm::kWire, log.Get(), "the wire log");
  ASSERT_TRUE(StartRecorder(recorder, {"test", "the test's sockets"}, error)) << error;
  ByteRelay relay;
  FaultLayer layer;
  bool otherParked = false;
  long downFor = -2;
  HostLineActions actions;
  actions.hostTakes = [](const WriteContext&) { return std::size_t{2}; };
  actions.hangUp = [&](long ms, const WriteContext&, std::uint64_t& lostWhileDown) {
    const std::lock_guard lock(relay.mutex);
    otherParked = relay.parked[1];
    downFor = ms;
    lostWhileDown += 4;
    return true;
  };
  SetUpFaultLayer(layer, {fault}, 1, recorder, std::move(actions));
  const RelayDeliver deliver = [&recorder](int from, int to, const unsigned char* data,
                                           std::size_t size) {
    return DeliverAndRecord(recorder, SentFrom(from), to, data, size);
  };
  const RelayFilter filter = [&layer](int from, const unsigned char* data, std::size_t size,
                                      const WriteContext& context) {
    return PassWithFaults(layer, from, data, size, context);
  };
  ASSERT_TRUE(StartRelay(relay, gateway.relays.Get(), host.relays.Get(), error, deliver, filter))
      << error;
  EXPECT_EQ(::write(gateway.ours.Get(), "ABCDE", 5), 5);
  EXPECT_EQ(Arrived(host.ours.Get(), 3), "ABC");
  // The line is back: what comes now crosses.
  EXPECT_EQ(::write(gateway.ours.Get(), "F", 1), 1);
  EXPECT_EQ(Arrived(host.ours.Get(), 1), "F");
  StopRelay(relay);
  FlushFaultNotes(layer);
  EXPECT_TRUE(StopRecorder(recorder));
  EXPECT_TRUE(otherParked);
  EXPECT_EQ(downFor, 0);
  // Bytes 3 and 4 were on the line as it went, and 4 more came while it was down: F is byte 9.
  EXPECT_EQ(layer.directions[0].sent, 10u);
  EXPECT_EQ(layer.directions[0].delivered, 4u);
  const std::vector<std::string> expected = {
      "< 41 42 43",
      "= < 3 bytes outside any packet: 41 42 43",
      "! < hangup at sent byte 3: back in 0 ms",
      "! < hangup at sent byte 3: 2 bytes written, not read",
      "! < line back at sent byte 9",
      "< 46",
      "= < 1 byte outside any packet: 46",
  };
  EXPECT_EQ(UntimedLines(ReadOpenFile(log.Get())), expected);
}

}  // namespace
