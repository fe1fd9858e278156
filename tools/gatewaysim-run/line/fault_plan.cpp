#include "tools/gatewaysim-run/line/fault_plan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// Between the pieces of a split: long enough that a host reading the line sees them apart.
constexpr long kSplitGapMs = 2;

std::uint64_t Draw(std::uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool Hits(std::uint64_t& state, double chance) {
  return static_cast<double>(Draw(state) >> 11) * 0x1.0p-53 < chance;
}

LineNote MakeNote(int from, NoteKind kind, std::uint64_t sent, std::int64_t first = 0,
                  std::int64_t second = 0) {
  LineNote note;
  note.kind = kind;
  note.direction = SentFrom(from);
  note.sent = sent;
  note.first = first;
  note.second = second;
  return note;
}

void AddStep(FaultPlan& plan, StepKind kind, const LineNote& note = {}) {
  FaultStep step;
  step.kind = kind;
  step.note = note;
  plan.steps.push_back(step);
}

void AddPause(FaultPlan& plan, const LineNote& note, long ms, std::uint64_t delayDraws = 0) {
  AddStep(plan, StepKind::kPause, note);
  plan.steps.back().ms = ms;
  plan.steps.back().delayDraws = delayDraws;
}

void AddWrite(FaultPlan& plan, std::size_t at, std::size_t size, bool fromChunk) {
  AddStep(plan, StepKind::kWrite);
  plan.steps.back().at = at;
  plan.steps.back().size = size;
  plan.steps.back().fromChunk = fromChunk;
}

// A fault on a byte is recorded just before the piece that delivers the byte it touched (or,
// for a byte lost, the next one, or the chunk's end when none follows in it), so that the
// records' order is the bytes', however they were chunked.
void NoteOnByte(FaultPlan& plan, const LineNote& note) {
  plan.pending.push_back({plan.out.size(), note});
}

// Says the notes held for bytes before `upTo` in `out`, and those at `upTo` that are on sent
// bytes before `byte`: a byte lost just before a piece is said before that piece's split or
// delay, so that the notes keep the bytes' order. Each is said to touch its byte's place in the
// piece that starts at `pieceAt` (by default: the next byte delivered).
void SayPending(FaultPlan& plan, std::size_t upTo, std::uint64_t byte = 0,
                std::size_t pieceAt = SIZE_MAX) {
  std::size_t done = 0;
  for (; done < plan.pending.size(); ++done) {
    PendingByteNote& held = plan.pending[done];
    if (held.before > upTo || (held.before == upTo && held.note.sent >= byte)) break;
    held.note.intoNext =
        held.before > pieceAt ? static_cast<std::uint32_t>(held.before - pieceAt) : 0;
    AddStep(plan, StepKind::kNote, held.note);
  }
  plan.pending.erase(plan.pending.begin(),
                     plan.pending.begin() + static_cast<std::ptrdiff_t>(done));
}

void Keep(FaultPlan& plan, const PlanTerms& terms, unsigned char byte, std::uint64_t at) {
  plan.out.push_back(byte);
  plan.sentAt.push_back(at);
  if (terms.paced) {
    plan.idleBefore.push_back(plan.dropsPending);
    plan.dropsPending = 0;
  }
}

// The split and the delay of the piece from `at` in `out` on: how long it may be.
std::size_t PlanPieceStart(const FaultDirection& direction, const PlanTerms& terms, FaultPlan& plan,
                           std::size_t at, std::size_t piece) {
  const DirectionFaults& faults = direction.faults;
  if (faults.split > 0) {
    const std::size_t into = plan.delivered % faults.split;
    if (plan.delivered > 0 && into == 0) {
      AddPause(plan, MakeNote(terms.from, NoteKind::kSplit, plan.sentAt[at]), kSplitGapMs);
    }
    piece = std::min(piece, faults.split - into);
  }
  if (faults.delayLeastMs >= 0) {
    const auto span = static_cast<std::uint64_t>(faults.delayMostMs - faults.delayLeastMs) + 1;
    const long ms = faults.delayLeastMs + static_cast<long>(Draw(plan.delayDraws) % span);
    AddPause(plan, MakeNote(terms.from, NoteKind::kDelay, plan.sentAt[at], ms), ms,
             plan.delayDraws);
  }
  return piece;
}

// Delivers what the chunk has become since the last delivery, cut where split says, each piece
// held as delay says.
void PlanDelivery(const FaultDirection& direction, const PlanTerms& terms, FaultPlan& plan) {
  const std::size_t size = plan.out.size();
  for (std::size_t at = plan.deliverFrom; at < size;) {
    SayPending(plan, at, plan.sentAt[at]);
    const std::size_t piece = PlanPieceStart(direction, terms, plan, at, size - at);
    SayPending(plan, at + piece, 0, at);
    AddWrite(plan, at, piece, false);
    plan.delivered += piece;
    at += piece;
  }
  plan.deliverFrom = size;
  // Bytes lost at the chunk's end are said now, after its last piece: held for the
  // direction's next byte, they would wait for its next chunk (after the host's next query, or
  // the run's end) and be said at that time.
  SayPending(plan, SIZE_MAX);
  if (terms.paced && plan.dropsPending > 0) {
    AddStep(plan, StepKind::kIdle);
    plan.steps.back().frames = plan.dropsPending;
  }
  plan.dropsPending = 0;
}

bool HangUpDue(const FaultDirection& direction, const PlanTerms& terms) {
  return terms.canHangUp && !direction.hungUp && direction.faults.hangupAt >= 0 &&
         direction.sent == static_cast<std::uint64_t>(direction.faults.hangupAt);
}

// Delivers what is due first (what the chunk has become, then the chunk's own `lastSize` bytes
// from `last`, a piece passed whole); the line then goes, for good or for its time. From before
// the last byte is delivered until the line is back, the other direction is held: nothing it
// sends in answer crosses a line that has gone.
void PlanHangUp(FaultDirection& direction, const PlanTerms& terms, FaultPlan& plan,
                std::uint64_t at, std::size_t last = 0, std::size_t lastSize = 0) {
  direction.hungUp = true;
  AddStep(plan, StepKind::kHold);
  PlanDelivery(direction, terms, plan);
  if (lastSize > 0) {
    AddWrite(plan, last, lastSize, true);
    plan.delivered += lastSize;
  }
  AddStep(plan, StepKind::kHangUp,
          MakeNote(terms.from, NoteKind::kHangup, at, direction.faults.hangupMs));
}

void PlanStall(const FaultDirection& direction, const PlanTerms& terms, FaultPlan& plan) {
  const DirectionFaults& faults = direction.faults;
  AddPause(plan, MakeNote(terms.from, NoteKind::kStall, direction.sent, faults.stallMs),
           faults.stallMs);
}

bool StallDue(const FaultDirection& direction) {
  return direction.faults.stallAt >= 0 &&
         direction.sent == static_cast<std::uint64_t>(direction.faults.stallAt);
}

// How many of the `size` bytes from the direction's next one on come before the byte that
// `at` (-1: none) names, if it is among them.
std::size_t BytesBefore(const FaultDirection& direction, long at, std::size_t size) {
  if (at < 0 || static_cast<std::uint64_t>(at) <= direction.sent) return size;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(size, static_cast<std::uint64_t>(at) - direction.sent));
}

// With no fault on single bytes, no split and no delay, nothing is drawn per byte and nothing
// is changed: the chunk goes on as it came, with no copy, cut only where a stall or a hang-up
// falls in it. (A fault that never fires costs the relay next to nothing.)
void PlanWhole(FaultDirection& direction, const PlanTerms& terms, std::size_t size,
               FaultPlan& plan) {
  const DirectionFaults& faults = direction.faults;
  for (std::size_t i = 0; i < size;) {
    const std::uint64_t at = direction.sent;
    if (HangUpDue(direction, terms)) {
      direction.sent += size - i;
      return PlanHangUp(direction, terms, plan, at);
    }
    if (StallDue(direction)) PlanStall(direction, terms, plan);
    std::size_t piece = BytesBefore(direction, faults.stallAt, size - i);
    if (terms.canHangUp && !direction.hungUp) {
      piece = std::min(piece, BytesBefore(direction, faults.hangupAt, size - i));
      // The piece that ends where the line goes is delivered as it goes.
      if (faults.hangupAt >= 0 && at + piece == static_cast<std::uint64_t>(faults.hangupAt)) {
        direction.sent += size - i;
        return PlanHangUp(direction, terms, plan, at + piece, i, piece);
      }
    }
    AddWrite(plan, i, piece, true);
    plan.delivered += piece;
    direction.sent += piece;
    i += piece;
  }
  if (HangUpDue(direction, terms)) PlanHangUp(direction, terms, plan, direction.sent);
}

// The faults on the one byte `byte`, the direction's next: what of it is to arrive.
void PlanByte(FaultDirection& direction, const PlanTerms& terms, unsigned char byte,
              FaultPlan& plan) {
  const DirectionFaults& faults = direction.faults;
  const std::uint64_t at = direction.sent;
  if (faults.noise > 0 && Hits(direction.byteDraws, faults.noise)) {
    const auto inserted = static_cast<unsigned char>(Draw(direction.byteDraws) & 0xFF);
    NoteOnByte(plan, MakeNote(terms.from, NoteKind::kNoise, at, inserted));
    Keep(plan, terms, inserted, at);
  }
  if (faults.drop > 0 && Hits(direction.byteDraws, faults.drop)) {
    NoteOnByte(plan, MakeNote(terms.from, NoteKind::kDrop, at, byte));
    ++plan.dropsPending;
    return;
  }
  unsigned char arrives = byte;
  if (faults.flip > 0 && Hits(direction.byteDraws, faults.flip)) {
    arrives = static_cast<unsigned char>(byte ^ (1U << (Draw(direction.byteDraws) % 8)));
    NoteOnByte(plan, MakeNote(terms.from, NoteKind::kFlip, at, byte, arrives));
  }
  Keep(plan, terms, arrives, at);
}

// Byte by byte, with a draw for each fault on single bytes, and the chunk's pieces made of what
// it became.
void PlanByBytes(FaultDirection& direction, const PlanTerms& terms, const unsigned char* data,
                 std::size_t size, FaultPlan& plan) {
  for (std::size_t i = 0; i < size; ++i, ++direction.sent) {
    if (HangUpDue(direction, terms)) {
      // The rest of the chunk was on the line when it went: it is lost.
      const std::uint64_t at = direction.sent;
      direction.sent += size - i;
      return PlanHangUp(direction, terms, plan, at);
    }
    if (StallDue(direction)) {
      PlanDelivery(direction, terms, plan);
      PlanStall(direction, terms, plan);
    }
    PlanByte(direction, terms, data[i], plan);
  }
  // Once its N bytes are through, the line goes at once, not with the next byte.
  if (HangUpDue(direction, terms)) return PlanHangUp(direction, terms, plan, direction.sent);
  PlanDelivery(direction, terms, plan);
}

bool ChangesBytes(const DirectionFaults& faults) {
  return faults.noise > 0 || faults.drop > 0 || faults.flip > 0 || faults.split > 0 ||
         faults.delayLeastMs >= 0;
}

}  // namespace

void PlanChunk(FaultDirection& direction, const PlanTerms& terms, const unsigned char* data,
               std::size_t size, FaultPlan& plan) {
  plan.steps.clear();
  plan.out.clear();
  plan.sentAt.clear();
  plan.idleBefore.clear();
  plan.pending.clear();
  plan.dropsPending = 0;
  plan.deliverFrom = 0;
  plan.delivered = direction.delivered;
  plan.delayDraws = direction.delayDraws;
  // What comes for the host while its line is down is lost, as on a dead line.
  if (terms.hostDown) {
    direction.sent += size;
  } else if (ChangesBytes(direction.faults)) {
    PlanByBytes(direction, terms, data, size, plan);
  } else {
    PlanWhole(direction, terms, size, plan);
  }
}
