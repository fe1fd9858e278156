// The fault layer when the host's bytes hang up the line and it comes back while the gateway's
// direction is in the middle of a split chunk (held in a write that waits for room, or in a
// split's gap): what was left of that chunk is lost with the old line, none of it comes on the
// new one, and the log's splits are those of the pieces put on the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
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

constexpr std::size_t kPiece = 100;
// More than the old host end can take while nobody reads it: the gateway's direction is still
// in this chunk when the line goes, whenever the host's byte comes.
constexpr std::size_t kChunk = 4096;

// The gateway's lines of the wire log: the bytes its writes carried, and the sent bytes its
// splits were said at.
struct GatewaySide {
  std::size_t written = 0;
  std::vector<std::string> splits;
};

GatewaySide ReadGatewaySide(const std::vector<std::string>& lines) {
  GatewaySide side;
  for (const std::string& line : lines) {
    if (line.rfind("< ", 0) == 0) side.written += (line.size() - 1) / 3;
    if (line.rfind("! < split at sent byte ", 0) == 0) side.splits.push_back(line.substr(23));
  }
  return side;
}

TEST(FaultLayerLineBack, WhatWasLeftOfTheOtherDirectionsChunkIsLostWithTheOldLine) {
  std::string path = std::filesystem::temp_directory_path() / "fault_layer_line_back.XXXXXX";
  const UniqueFd log(::mkstemp(path.data()));
  ASSERT_TRUE(log.Valid());
  ::unlink(path.c_str());
  SocketEnds gateway = MakeEnds();
  SocketEnds host = MakeEnds();
  SocketEnds newHost = MakeEnds();
  const int small = 1;  // the kernel makes it its least
  ASSERT_EQ(::setsockopt(host.relays.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const int comeback = newHost.relays.Get();
  ASSERT_EQ(::fcntl(comeback, F_SETFL, ::fcntl(comeback, F_GETFL) | O_NONBLOCK), 0);
  std::string error;
  std::vector<Fault> faults(2);
  ASSERT_TRUE(ParseFault("<split=" + std::to_string(kPiece), faults[0], error)) << error;
  ASSERT_TRUE(ParseFault(">hangup=1:0", faults[1], error)) << error;
  Recorder recorder;
  BeginRecorder(recorder);
  AddRecord(recorder, SinkForm::kWire, log.Get(), "the wire log");
  ASSERT_TRUE(StartRecorder(recorder, {"test", "the test's sockets"}, error)) << error;
  ByteRelay relay;
  FaultLayer layer;
  HostLineActions actions;
  actions.hangUp = [&](long, const WriteContext&, std::uint64_t&) {
    ReplaceRelayEnd(relay, 1, comeback);
    return true;
  };
  SetUpFaultLayer(layer, faults, 1, recorder, std::move(actions));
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
  const std::string chunk(kChunk, '\x11');
  ASSERT_EQ(::write(gateway.ours.Get(), chunk.data(), chunk.size()),
            static_cast<ssize_t>(chunk.size()));
  // The chunk is the old line's once its first piece is on it.
  const std::string first = Arrived(host.ours.Get(), kPiece);
  EXPECT_EQ(first, std::string(kPiece, '\x11'));
  EXPECT_EQ(::write(host.ours.Get(), "x", 1), 1);
  EXPECT_EQ(Arrived(gateway.ours.Get(), 1), "x");
  EXPECT_EQ(::write(gateway.ours.Get(), "Z", 1), 1);
  // Only what the gateway sent once the line was back comes on the new one.
  EXPECT_EQ(Arrived(newHost.ours.Get(), 1), "Z");
  StopRelay(relay);
  FlushFaultNotes(layer);
  EXPECT_TRUE(StopRecorder(recorder));
  EXPECT_EQ(Waiting(newHost.ours.Get()), "");
  const std::string old = first + Waiting(host.ours.Get());
  EXPECT_LT(old.size(), kChunk);
  EXPECT_EQ(old, std::string(old.size(), '\x11'));
  const GatewaySide side = ReadGatewaySide(UntimedLines(ReadOpenFile(log.Get())));
  // Z, the new line's, is the gateway's only other byte.
  EXPECT_EQ(side.written, old.size() + 1);
  // A split is said before its gap: when the line went in that gap, the piece after it is the
  // one lost; when it went while a piece waited for room, no split is said for the next.
  std::vector<std::string> expected;
  for (std::size_t at = kPiece; at < old.size(); at += kPiece) {
    expected.push_back(std::to_string(at));
  }
  if (old.size() % kPiece == 0 && side.splits.size() == expected.size() + 2) {
    expected.push_back(std::to_string(old.size()));
  }
  expected.push_back(std::to_string(kChunk));  // Z's own piece
  EXPECT_EQ(side.splits, expected);
}

}  // namespace
