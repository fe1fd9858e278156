// The faults of --fault as a plan: from a direction's fault state and one chunk its sender sent,
// the steps that put the faults on it (write, pause, hold the other direction, hang up) with
// the notes that say them, in the order they are to be taken. Planning opens nothing, waits
// for nothing and prints nothing; the fault layer takes the steps on the relay's thread, so
// the notes are recorded in the bytes' order because the plan has them in that order.
//
// Each direction has generators of its own, and the byte faults draw from theirs once per byte,
// in a fixed order, so that the same seed gives the same faults at the same bytes however the
// bytes are chunked and timed. Only a delay draws per piece delivered, which timing decides.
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

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/gatewaysim-run/line/fault_parse.h"
#include "tools/gatewaysim-run/records/line_events.h"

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

// A direction's faults and how far they have come. Planning moves `sent`, `byteDraws` and
// `hungUp` on; `delivered` and `delayDraws` move as the steps are taken, since a piece lost
// on a line that went is neither delivered nor delayed.
struct FaultDirection {
  DirectionFaults faults;
  std::uint64_t sent = 0;       // what the sender has sent so far
  std::uint64_t delivered = 0;  // what has arrived at the other end
  std::uint64_t byteDraws = 0;  // the byte faults' generator
  std::uint64_t delayDraws = 0;
  bool hungUp = false;  // a line hangs up once
  // The relay's stop cut one of its chunks short: what the sender sent after it is not passed
  // on, as it would arrive after a hole, and no fault is put on it.
  bool cut = false;
  // Faults on bytes that the relay's stop kept from being recorded, for FlushFaultNotes.
  std::vector<LineNote> unsaid;
};

// The direction `from` (0: the gateway's bytes) as `faults` and `seed` start it.
FaultDirection StartFaultDirection(const std::vector<Fault>& faults, std::uint64_t seed, int from);

enum class StepKind : std::uint8_t {
  kNote,    // record `note`
  kWrite,   // hand `size` bytes from `at` on (in the chunk, or in the plan's `out`) to the end
  kPause,   // record `note` (a split, a delay, a stall), then stand still for `ms`
  kIdle,    // on a paced line: the wire's time of `frames` frames of bytes lost at the end
  kHold,    // hold the other direction still until the chunk is done
  kHangUp,  // the host's line goes: `note` is its hangup note, `note.first` its time
};

struct FaultStep {
  StepKind kind = StepKind::kNote;
  LineNote note;
  std::size_t at = 0;
  std::size_t size = 0;
  bool fromChunk = false;  // kWrite: the chunk's own bytes, passed on with no copy
  long ms = 0;
  std::uint64_t frames = 0;
  std::uint64_t delayDraws = 0;  // a delay's kPause: the generator once it has drawn
};

// A fault on a byte, waiting for its place among the steps: before the piece that delivers the
// byte it touched, at `before` in `out`.
struct PendingByteNote {
  std::size_t before = 0;
  LineNote note;
};

// One chunk's plan, and what planning it needs as it goes; kept per direction and reused, so
// that a chunk costs no allocation once the vectors have grown.
struct FaultPlan {
  std::vector<FaultStep> steps;
  std::vector<unsigned char> out;     // the chunk's bytes as they are to arrive
  std::vector<std::uint64_t> sentAt;  // for each, the sent byte it came of (or comes before)
  // On a paced line: for each, the frames of bytes dropped just before it, which took their
  // time on the wire all the same; and those dropped since the last byte kept.
  std::vector<std::uint32_t> idleBefore;
  std::uint32_t dropsPending = 0;
  std::vector<PendingByteNote> pending;
  std::size_t deliverFrom = 0;   // the first byte of `out` not yet in a write
  std::uint64_t delivered = 0;   // as the plan goes, from the direction's
  std::uint64_t delayDraws = 0;  // as the plan goes, from the direction's
};

// What planning takes besides the direction: who sent the chunk, and the run's state.
struct PlanTerms {
  int from = 0;            // the relay's end that sent it: 0 the gateway
  bool paced = false;      // the wire's time is kept (idle frames are planned for lost bytes)
  bool canHangUp = false;  // a hangup fault can be carried out
  bool hostDown = false;   // the host's line is down: what comes is lost
};

// Plans the chunk `data` of `size` bytes from the terms' sender into `plan`.
void PlanChunk(FaultDirection& direction, const PlanTerms& terms, const unsigned char* data,
               std::size_t size, FaultPlan& plan);
