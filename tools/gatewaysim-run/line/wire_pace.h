// The wire's time: each byte reaches the other end when a real line at the sender's speed would
// have brought it, frames back to back while bytes are queued (a start bit, 8 data bits and the
// sender's stop bits), and what arrives is what a UART at the receiver's speed reads from those
// frames (uart_model.h), so that a host at the wrong speed reads garbage. The speeds and flags
// are read from both ends' masters as the bytes pass, and a change of the host's is said in the
// records when it is first seen.
//
// It runs on the thread of the direction it carries, in the relay's place (as the relay's filter
// or below the fault layer), and holds that direction for the wire's time: the relay reads no
// more from the sender meanwhile, so a sender faster than the wire waits, as on a real line. The
// waits are for absolute deadlines on the monotonic clock, to the nanosecond, and end at once
// when the relay is told to stop. A line with nothing on it costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plumbing/byte_relay.h"
#include "tools/gatewaysim-run/line/host_settings.h"
#include "tools/gatewaysim-run/line/uart_model.h"
#include "tools/gatewaysim-run/records/recorder.h"

struct WireDirection {
  UartLine line;
  // When the next chunk was there to be read: 0 when it was waiting as the last one's last byte
  // arrived (it follows back to back), -1 when not seen (it came when it is read).
  std::int64_t nextReadyAt = -1;
  std::vector<UartHeard> heard;        // what the receiver read, not yet delivered
  std::vector<unsigned char> arrived;  // what a chunk became, for its record
};

struct WirePace {
  WireDirection directions[2];  // indexed as the relay's ends: 0 the gateway's bytes
  std::mutex saying;            // the host's settings are looked at by both directions
  bool hostSeen = false;
  EndSettings host;  // as last seen
};

// Carries `size` bytes from the context's direction to its end (the relay's delivery records what
// arrives), and notes when the garble made it differ from what was sent. `idleBefore`, when
// given, is for each byte how many frames went by before it of bytes lost on the way. False
// when the relay is to stop.
bool PaceOnWire(WirePace& pace, Recorder& recorder, const WriteContext& pass,
                const unsigned char* data, std::size_t size,
                const std::uint32_t* idleBefore = nullptr);

// The time of `frames` frames of bytes lost on the way, at the end of what was sent.
void PaceIdleFrames(WirePace& pace, Recorder& recorder, const WriteContext& pass,
                    std::uint64_t frames);
