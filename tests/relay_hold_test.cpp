// The relay's hold, over real descriptors (a socket pair at each end): a direction that holds
// the other keeps it still, in its wait for bytes or in a pause of its own, until it releases
// it; and what the held one had read for an end replaced meanwhile is lost. Every step waits
// for an event the filters or the relay give, never for a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "plumbing/byte_relay.h"
#include "plumbing/unique_fd.h"
#include "tests/relay_sockets.h"

namespace {

// Bounds every wait on a filter, so that a failing test fails rather than hangs.
constexpr std::chrono::milliseconds kFilterWaits{30'000};

void Signal(const PipeEnds& event) {
  ASSERT_EQ(::write(event.write.Get(), "x", 1), 1);
}

// Whether `fd` became readable in time.
bool Readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, kRelayArrivesMs) == 1;
}

// Takes the byte a filter signalled with.
bool Heard(const PipeEnds& event) {
  char byte = 0;
  return Readable(event.read.Get()) && ::read(event.read.Get(), &byte, 1) == 1;
}

// The first bytes that arrive at `fd`, up to `size`.
std::string Arrived(int fd, std::size_t size) {
  std::string got(size, '\0');
  if (!Readable(fd)) return "";
  const ssize_t count = ::read(fd, got.data(), size);
  return count > 0 ? got.substr(0, static_cast<std::size_t>(count)) : "";
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class RelayHoldTest : public testing::Test {
 protected:
  void SetUp() override {
    for (PipeEnds* event : {&holding, &release, &paused, &resume, &done}) {
      ASSERT_TRUE(OpenPipe(*event, O_CLOEXEC));
    }
  }

  // Whatever a filter still waits for is given before the relay is told to stop.
  void TearDown() override {
    Signal(release);
    Signal(resume);
    StopRelay(relay);
  }

  void Start(RelayFilter filter) {
    std::string error;
    ASSERT_TRUE(
        StartRelay(relay, gateway.relays.Get(), host.relays.Get(), error, {}, std::move(filter)))
        << error;
  }

  SocketEnds gateway = MakeEnds();  // the relay's end 0
  SocketEnds host = MakeEnds();     // the relay's end 1
  PipeEnds holding, release, paused, resume, done;
  ByteRelay relay;
  SocketEnds comeback = MakeEnds();  // end 1 once it is replaced
  bool otherParked = false;          // as the holder saw it, once it held
  bool endStood = true;              // as the held direction saw it, once let go
};

TEST_F(RelayHoldTest, HeldDirectionMovesNothingUntilReleased) {
  Start([this](int from, const unsigned char* data, std::size_t size, const WriteContext& context) {
    if (from == 1 || data[0] != 'H') return RelayWrite(context, data, size);
    OtherDirectionHold hold;
    const WriteContext held = HoldOtherDirection(context, hold);
    {
      const std::lock_guard lock(relay.mutex);
      otherParked = relay.parked[1];
    }
    Signal(holding);
    // The holder's own waits do not park it.
    return RelayPauseUntil(held, release.read.Get(), kFilterWaits) && RelayWrite(held, data, size);
  });
  Send(gateway.ours.Get(), "H");
  ASSERT_TRUE(Heard(holding));
  EXPECT_TRUE(otherParked);
  Send(host.ours.Get(), "x");
  pollfd early{gateway.ours.Get(), POLLIN, 0};
  EXPECT_EQ(::poll(&early, 1, 0), 0) << "a byte crossed while its direction was held";
  Signal(release);
  EXPECT_EQ(Arrived(host.ours.Get(), 8), "H");
  EXPECT_EQ(Arrived(gateway.ours.Get(), 8), "x");
}

TEST_F(RelayHoldTest, ChunkHeldInAPauseIsLostWhenItsEndIsReplaced) {
  Start([&](int from, const unsigned char* data, std::size_t size, const WriteContext& context) {
    if (from == 1 && data[0] == 'y') {
      Signal(paused);
      // Parked in this pause while the other direction holds it.
      if (!RelayPauseUntil(context, resume.read.Get(), kFilterWaits)) return false;
      endStood = RelayEndStands(context);
      const bool written = RelayWrite(context, data, size);
      Signal(done);
      return written;
    }
    if (from == 0 && data[0] == 'H') {
      OtherDirectionHold hold;
      HoldOtherDirection(context, hold);
      const int end = comeback.relays.Get();
      ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
      ReplaceRelayEnd(relay, 1, end);
      {
        const std::lock_guard lock(relay.mutex);
        otherParked = relay.parked[1];
      }
      Signal(holding);
      return true;
    }
    return RelayWrite(context, data, size);
  });
  Send(host.ours.Get(), "y");
  ASSERT_TRUE(Heard(paused));
  Send(gateway.ours.Get(), "H");
  ASSERT_TRUE(Heard(holding));
  EXPECT_TRUE(otherParked);
  Signal(resume);
  ASSERT_TRUE(Heard(done));
  EXPECT_FALSE(endStood);
  // The new end's bytes cross; the old one's, read before it went, never do (they would come
  // first).
  Send(comeback.ours.Get(), "z");
  EXPECT_EQ(Arrived(gateway.ours.Get(), 8), "z");
}

}  // namespace
