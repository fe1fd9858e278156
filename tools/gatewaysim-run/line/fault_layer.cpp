#include "tools/gatewaysim-run/line/fault_layer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace {

// Between the pieces of a split: long enough that a host reading the line sees them apart.
constexpr std::chrono::milliseconds kSplitGap{2};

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

// A fault of the piece about to be delivered, or of the line itself.
void Note(const FaultLayer& layer, int from, NoteKind kind, std::uint64_t sent,
          std::int64_t first = 0, std::int64_t second = 0) {
  RecordNote(*layer.recorder, MakeNote(from, kind, sent, first, second));
}

// A fault on a byte is recorded just before the piece that delivers the byte it touched (or,
// for a byte lost, the next one, or the chunk's end when none follows in it), so that the
// records' order is the bytes', however they were chunked.
void NoteOnByte(FaultLayer& layer, int from, NoteKind kind, std::uint64_t sent,
                std::int64_t first = 0, std::int64_t second = 0) {
  FaultDirection& direction = layer.directions[from];
  direction.notes.push_back({direction.out.size(), MakeNote(from, kind, sent, first, second)});
}

// Records the notes held for bytes before `upTo` in the chunk, and those at `upTo` that are on
// sent bytes before `byte`: a byte lost just before a piece is recorded before that piece's
// split or delay, so that the notes keep the bytes' order. Each is said to touch its byte's
// place in the piece that starts at `pieceAt` (by default: the next byte delivered).
void EmitNotes(FaultLayer& layer, int from, std::size_t upTo, std::uint64_t byte = 0,
               std::size_t pieceAt = SIZE_MAX) {
  FaultDirection& direction = layer.directions[from];
  std::size_t done = 0;
  for (; done < direction.notes.size(); ++done) {
    FaultDirection::PendingNote& held = direction.notes[done];
    if (held.before > upTo || (held.before == upTo && held.note.sent >= byte)) break;
    held.note.intoNext =
        held.before > pieceAt ? static_cast<std::uint32_t>(held.before - pieceAt) : 0;
    RecordNote(*layer.recorder, held.note);
  }
  direction.notes.erase(direction.notes.begin(),
                        direction.notes.begin() + static_cast<std::ptrdiff_t>(done));
}

// Hands a piece on: to the wire, or straight to the end.
bool Put(const FaultLayer& layer, const WriteContext& pass, const unsigned char* data,
         std::size_t size, const std::uint32_t* idleBefore = nullptr) {
  if (layer.pace != nullptr) {
    return PaceOnWire(*layer.pace, *layer.recorder, pass, data, size, idleBefore);
  }
  return RelayWrite(pass, data, size);
}

void Keep(const FaultLayer& layer, FaultDirection& direction, unsigned char byte,
          std::uint64_t at) {
  direction.out.push_back(byte);
  direction.sentAt.push_back(at);
  if (layer.pace != nullptr) {
    direction.idleBefore.push_back(direction.dropsPending);
    direction.dropsPending = 0;
  }
}

// Delivers what the chunk has become so far, cut where split says, each piece held as delay
// says.
bool Deliver(FaultLayer& layer, int from, const WriteContext& pass) {
  FaultDirection& direction = layer.directions[from];
  const DirectionFaults& faults = direction.faults;
  const std::size_t size = direction.out.size();
  for (std::size_t at = 0; at < size;) {
    std::size_t piece = size - at;
    EmitNotes(layer, from, at, direction.sentAt[at]);
    if (faults.split > 0) {
      const std::size_t into = direction.delivered % faults.split;
      if (direction.delivered > 0 && into == 0) {
        Note(layer, from, NoteKind::kSplit, direction.sentAt[at]);
        if (!RelayPause(pass, kSplitGap)) return false;
      }
      piece = std::min(piece, faults.split - into);
    }
    if (faults.delayLeastMs >= 0) {
      const auto span = static_cast<std::uint64_t>(faults.delayMostMs - faults.delayLeastMs) + 1;
      const long ms = faults.delayLeastMs + static_cast<long>(Draw(direction.delayDraws) % span);
      Note(layer, from, NoteKind::kDelay, direction.sentAt[at], ms);
      if (!RelayPause(pass, std::chrono::milliseconds(ms))) return false;
    }
    // The line went down and came back while this direction paused: what it held is lost.
    if (!RelayEndStands(pass)) break;
    EmitNotes(layer, from, at + piece, 0, at);
    if (!Put(layer, pass, &direction.out[at], piece,
             layer.pace != nullptr ? &direction.idleBefore[at] : nullptr)) {
      return false;
    }
    direction.delivered += piece;
    at += piece;
  }
  // Bytes lost at the chunk's end are said now, after its last piece: held for the
  // direction's next byte, they would wait for its next chunk (after the host's next query, or
  // the run's end) and be said at that time.
  EmitNotes(layer, from, SIZE_MAX);
  if (layer.pace != nullptr && direction.dropsPending > 0) {
    PaceIdleFrames(*layer.pace, *layer.recorder, pass, direction.dropsPending);
  }
  direction.out.clear();
  direction.sentAt.clear();
  direction.idleBefore.clear();
  direction.dropsPending = 0;
  return true;
}

bool HangUpDue(const FaultLayer& layer, int from) {
  const FaultDirection& direction = layer.directions[from];
  return layer.hangUp && !direction.hungUp && direction.faults.hangupAt >= 0 &&
         direction.sent == static_cast<std::uint64_t>(direction.faults.hangupAt);
}

// Delivers what is due first (what the chunk has become, then `last`, a piece passed whole);
// the line then goes, for good or for its time. From before the last byte is delivered until
// the line is back, the other direction is held: nothing it sends in answer crosses a line that
// has gone.
bool HangUp(FaultLayer& layer, int from, std::uint64_t at, const WriteContext& pass,
            const unsigned char* last = nullptr, std::size_t lastSize = 0) {
  FaultDirection& direction = layer.directions[from];
  direction.hungUp = true;
  OtherDirectionHold hold;
  const WriteContext held = HoldOtherDirection(pass, hold);
  if (!Deliver(layer, from, held)) return false;
  if (lastSize > 0 && RelayEndStands(held)) {
    if (!Put(layer, held, last, lastSize)) return false;
    direction.delivered += lastSize;
  }
  const long ms = direction.faults.hangupMs;
  EmitNotes(layer, from, SIZE_MAX);
  // What the records say was delivered is the host's to read before the line goes; what it
  // does not take in time is said.
  const std::size_t unread = layer.hostTakes ? layer.hostTakes(held) : 0;
  Note(layer, from, NoteKind::kHangup, at, ms, static_cast<std::int64_t>(unread));
  layer.hostDown = true;
  // What the gateway sends while the line is down counts as sent, and lost.
  if (!layer.hangUp(ms, held, layer.directions[0].sent)) return false;
  layer.hostDown = ms < 0;
  if (!layer.hostDown) Note(layer, from, NoteKind::kBack, direction.sent);
  return true;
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
bool PassWhole(FaultLayer& layer, int from, const unsigned char* data, std::size_t size,
               const WriteContext& pass) {
  FaultDirection& direction = layer.directions[from];
  const DirectionFaults& faults = direction.faults;
  for (std::size_t i = 0; i < size;) {
    const std::uint64_t at = direction.sent;
    if (HangUpDue(layer, from)) {
      direction.sent += size - i;
      return HangUp(layer, from, at, pass);
    }
    if (faults.stallAt >= 0 && at == static_cast<std::uint64_t>(faults.stallAt)) {
      Note(layer, from, NoteKind::kStall, at, faults.stallMs);
      if (!RelayPause(pass, std::chrono::milliseconds(faults.stallMs))) return false;
    }
    std::size_t piece = BytesBefore(direction, faults.stallAt, size - i);
    if (layer.hangUp && !direction.hungUp) {
      piece = std::min(piece, BytesBefore(direction, faults.hangupAt, size - i));
      // The piece that ends where the line goes is delivered as it goes.
      if (faults.hangupAt >= 0 && at + piece == static_cast<std::uint64_t>(faults.hangupAt)) {
        direction.sent += size - i;
        return HangUp(layer, from, at + piece, pass, data + i, piece);
      }
    }
    if (!RelayEndStands(pass)) {
      direction.sent += size - i;
      return true;
    }
    if (!Put(layer, pass, data + i, piece)) return false;
    direction.delivered += piece;
    direction.sent += piece;
    i += piece;
  }
  if (HangUpDue(layer, from)) return HangUp(layer, from, direction.sent, pass);
  return true;
}

}  // namespace

void SetUpFaultLayer(FaultLayer& layer, const std::vector<Fault>& faults, std::uint64_t seed,
                     Recorder& recorder, HostLineActions hangUps, WirePace* pace) {
  layer.recorder = &recorder;
  layer.pace = pace;
  layer.hangUp = std::move(hangUps.hangUp);
  layer.hostTakes = std::move(hangUps.hostTakes);
  for (int from = 0; from < 2; ++from) {
    FaultDirection& direction = layer.directions[from];
    direction.byteDraws = seed ^ (static_cast<std::uint64_t>(from) * 0xd1b54a32d192ed03ULL);
    direction.delayDraws = seed ^ (static_cast<std::uint64_t>(from + 2) * 0xd1b54a32d192ed03ULL);
    DirectionFaults& given = direction.faults;
    for (const Fault& fault : faults) {
      if (!fault.directions[from]) continue;
      switch (fault.kind) {
        case FaultKind::kDrop:
          given.drop = fault.chance;
          break;
        case FaultKind::kFlip:
          given.flip = fault.chance;
          break;
        case FaultKind::kNoise:
          given.noise = fault.chance;
          break;
        case FaultKind::kSplit:
          given.split = static_cast<std::size_t>(fault.count);
          break;
        case FaultKind::kDelay:
          given.delayLeastMs = fault.leastMs;
          given.delayMostMs = fault.mostMs;
          break;
        case FaultKind::kStall:
          given.stallAt = fault.count;
          given.stallMs = fault.leastMs;
          break;
        case FaultKind::kHangup:
          given.hangupAt = fault.count;
          given.hangupMs = fault.leastMs;
          break;
      }
    }
  }
}

bool PassWithFaults(FaultLayer& layer, int from, const unsigned char* data, std::size_t size,
                    const WriteContext& pass) {
  FaultDirection& direction = layer.directions[from];
  const DirectionFaults& faults = direction.faults;
  if (layer.hostDown) {
    direction.sent += size;
    return true;
  }
  if (faults.noise <= 0 && faults.drop <= 0 && faults.flip <= 0 && faults.split == 0 &&
      faults.delayLeastMs < 0) {
    return PassWhole(layer, from, data, size, pass);
  }
  for (std::size_t i = 0; i < size; ++i, ++direction.sent) {
    const std::uint64_t at = direction.sent;
    if (HangUpDue(layer, from)) {
      // The rest of the chunk was on the line when it went: it is lost.
      direction.sent += size - i;
      return HangUp(layer, from, at, pass);
    }
    if (faults.stallAt >= 0 && at == static_cast<std::uint64_t>(faults.stallAt)) {
      if (!Deliver(layer, from, pass)) return false;
      EmitNotes(layer, from, SIZE_MAX);
      Note(layer, from, NoteKind::kStall, at, faults.stallMs);
      if (!RelayPause(pass, std::chrono::milliseconds(faults.stallMs))) return false;
    }
    if (faults.noise > 0 && Hits(direction.byteDraws, faults.noise)) {
      const auto inserted = static_cast<unsigned char>(Draw(direction.byteDraws) & 0xFF);
      NoteOnByte(layer, from, NoteKind::kNoise, at, inserted);
      Keep(layer, direction, inserted, at);
    }
    if (faults.drop > 0 && Hits(direction.byteDraws, faults.drop)) {
      NoteOnByte(layer, from, NoteKind::kDrop, at, data[i]);
      ++direction.dropsPending;
      continue;
    }
    unsigned char byte = data[i];
    if (faults.flip > 0 && Hits(direction.byteDraws, faults.flip)) {
      byte = static_cast<unsigned char>(byte ^ (1U << (Draw(direction.byteDraws) % 8)));
      NoteOnByte(layer, from, NoteKind::kFlip, at, data[i], byte);
    }
    Keep(layer, direction, byte, at);
  }
  // Once its N bytes are through, the line goes at once, not with the next byte.
  if (HangUpDue(layer, from)) return HangUp(layer, from, direction.sent, pass);
  return Deliver(layer, from, pass);
}

void FlushFaultNotes(FaultLayer& layer) {
  if (layer.recorder == nullptr) return;
  for (int from = 0; from < 2; ++from) EmitNotes(layer, from, SIZE_MAX);
}
