// The faults of --fault, put on the bytes as the relay passes them on. Each direction has
// generators of its own, and the byte faults draw from theirs once per byte, in a fixed order,
// so that the same seed gives the same faults at the same bytes however the bytes are chunked
// and timed. Only a delay draws per piece delivered, which timing decides.
//
// The rule, for anyone who wants to foresee a run's faults from its seed: each generator is
// SplitMix64, started from the seed XOR (stream × 0xd1b54a32d192ed03), stream 0 for the
// gateway's bytes (<), 1 for the host's (>), 2 and 3 for their delays. A draw "hits" P when its
// top 53 bits, as a fraction of 2^53, are below P. For each byte sent, in order: with noise,
// a draw for it, and on a hit one more whose low 8 bits are the byte inserted before it; with
// drop, a draw, and on a hit the byte is lost (no flip is drawn for it); with flip, a draw,
// and on a hit one more whose value modulo 8 is the bit flipped. A delay of MIN-MAX is
// MIN + a draw modulo (MAX - MIN + 1). Bytes are counted from 0, the sender's, per direction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plumbing/byte_relay.h"
#include "tools/gatewaysim-run/line/fault_parse.h"
#include "tools/gatewaysim-run/records/line_events.h"
#include "tools/gatewaysim-run/records/recorder.h"
#include "tools/gatewaysim-run/line/wire_pace.h"

// What one direction is given; a kind given more than once counts as given last.
struct DirectionFaults {
  double drop = 0;
  double flip = 0;
  double noise = 0;
  std::size_t split = 0;   // 0: no split
  long delayLeastMs = -1;  // -1: no delay
  long delayMostMs = -1;
  long stallAt = -1;  // -1: no stall
  long stallMs = 0;
  long hangupAt = -1;  // -1: no hang-up
  long hangupMs = -1;  // -1: the line stays down
};

struct FaultDirection {
  DirectionFaults faults;
  std::uint64_t sent = 0;       // what the sender has sent so far
  std::uint64_t delivered = 0;  // what has arrived at the other end
  std::uint64_t byteDraws = 0;  // the byte faults' generator
  std::uint64_t delayDraws = 0;
  bool hungUp = false;                // a line hangs up once
  std::vector<unsigned char> out;     // a chunk's bytes as they are to arrive
  std::vector<std::uint64_t> sentAt;  // for each, the sent byte it came of (or comes before)
  // With the wire's time: for each, the frames of bytes dropped just before it, which took
  // their time on the wire all the same; and those dropped since the last byte kept.
  std::vector<std::uint32_t> idleBefore;
  std::uint32_t dropsPending = 0;
  // Faults on bytes not yet recorded, each with the place in `out` it is recorded before.
  struct PendingNote {
    std::size_t before = 0;
    LineNote note;
  };
  std::vector<PendingNote> notes;
};

// Hangs up the host's line, and brings it back when `ms` is not -1 (after that long), counting
// in `lostWhileDown` what the gateway sends meanwhile: false when the relay is to stop. Called
// under a OtherDirectionHold, with its pass.
using HostLineHangUp =
    std::function<bool(long ms, const WriteContext& pass, std::uint64_t& lostWhileDown)>;

// Waits, for a bounded time, for the host to take what was delivered to it before its line
// goes (a hang-up throws away what the host has not read): what it left unread.
using HostLineTake = std::function<std::size_t(const WriteContext& pass)>;

// What the line does for a hangup fault; without them, a hangup fault does nothing.
struct HostLineActions {
  HostLineHangUp hangUp;
  HostLineTake hostTakes;
};

struct FaultLayer {
  FaultDirection directions[2];  // indexed as the relay's ends: 0 the gateway's bytes
  Recorder* recorder = nullptr;  // where each fault is recorded (what arrives, the relay says)
  HostLineHangUp hangUp;
  HostLineTake hostTakes;
  // The wire the faulted bytes are then carried on; none with --no-pace: straight to the end.
  WirePace* pace = nullptr;
  // What comes for the host meanwhile is lost, as on a dead line; looked at by both directions.
  std::atomic<bool> hostDown{false};
};

void SetUpFaultLayer(FaultLayer& layer, const std::vector<Fault>& faults, std::uint64_t seed,
                     Recorder& recorder, HostLineActions hangUps = {}, WirePace* pace = nullptr);

// The relay's filter: passes on the chunk `from` sent, with the faults put on it.
bool PassWithFaults(FaultLayer& layer, int from, const unsigned char* data, std::size_t size,
                    const WriteContext& pass);

// Records what is left of the faults on bytes (a byte lost at the very end); once the relay
// has stopped.
void FlushFaultNotes(FaultLayer& layer);
