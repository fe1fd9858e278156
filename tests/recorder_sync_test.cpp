// The recorder's sync, on a real relay between two pseudo-terminal pairs: once a reader at
// either end has read bytes, a sync returns only when the event record holds them and the units
// they completed, whichever way they went, however the threads fall.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "plumbing/byte_relay.h"
#include "plumbing/pty_ends.h"
#include "tests/child_process.h"
#include "tests/unprivileged.h"
#include "tools/gatewaysim-run/records/recorder.h"

namespace {

// Reads exactly `size` bytes from `fd`; false if they do not come within 10 s.
bool ReadExactly(int fd, unsigned char* into, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return false;
    const ssize_t put = ::read(fd, into + got, size - got);
    if (put <= 0) return false;
    got += static_cast<std::size_t>(put);
  }
  return true;
}

TEST(RecorderSync, WhatWasReadIsRecordedWhenTheSyncReturns) {
  ScratchDir scratch;
  std::string error;
  PtyEnds pairs[2];
  ASSERT_TRUE(OpenPtyEnds(pairs[0], PtySlave::kRaw, error)) << error;
  ASSERT_TRUE(OpenPtyEnds(pairs[1], PtySlave::kRaw, error)) << error;
  const std::string events = scratch / "events.jsonl";
  const int file = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  Recorder recorder;
  BeginRecorder(recorder);
  AddRecord(recorder, SinkForm::kEvents, file, "the event record " + events);
  ASSERT_TRUE(StartRecorder(recorder, {"host", "the test's pairs"}, error)) << error;
  ByteRelay relay;
  ASSERT_TRUE(
      StartRelay(relay, pairs[0].master.Get(), pairs[1].master.Get(), error,
                 [&recorder](int from, int to, const unsigned char* data, std::size_t size) {
                   return DeliverAndRecord(recorder, SentFrom(from), to, data, size);
                 }))
      << error;
  const int gateway = pairs[0].slave.Get();
  const int host = pairs[1].slave.Get();
  const unsigned char query[] = {0xA5, 0x00, 0x00, 0x70, 0x00};
  const unsigned char acknowledgement[] = {0x27};
  // Each way in turn, a unit each time: the record is read back after every sync.
  for (int round = 0; round < 200; ++round) {
    const bool toGateway = round % 2 == 0;
    const unsigned char* sent = toGateway ? query : acknowledgement;
    const std::size_t size = toGateway ? sizeof query : sizeof acknowledgement;
    ASSERT_EQ(::write(toGateway ? host : gateway, sent, size), static_cast<ssize_t>(size));
    unsigned char got[8];
    ASSERT_TRUE(ReadExactly(toGateway ? gateway : host, got, size)) << round;
    EXPECT_EQ(SyncRecorder(recorder), "{\"events\": {\"bytes\": 0, \"units\": 0}}");
    const std::string expected =
        toGateway
            ? "\"kind\":\"query\",\"dir\":\">\",\"at\":" + std::to_string(5 * (round / 2)) + ","
            : "\"kind\":\"ack\",\"dir\":\"<\",\"at\":" + std::to_string(round / 2) + ",";
    const std::string recorded = ReadFile(events);
    ASSERT_NE(recorded.find(expected), std::string::npos) << round << "\n" << recorded;
  }
  StopRelay(relay);
  EXPECT_TRUE(StopRecorder(recorder));
  ::close(file);
}

}  // namespace
