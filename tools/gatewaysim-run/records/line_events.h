// What the line does, as the relay and the fault layer tell the recorder: bytes delivered, a
// fault put on them, the line going down or coming back. Each is a plain record; every record
// of the run (the wire log, the capture, the event record) renders it in its own words.
//
// A byte has two numbers, one per count, and each is named where it is carried: `sent`, among
// the bytes its sender wrote (the count --fault's N and the "at sent byte N" of a fault are in),
// and `delivered`, among those that reached the other end (the count a unit's place is in). They
// part as soon as a fault adds, drops or loses a byte.
#pragma once

#include <cstdint>
#include <string>

// Which way bytes go; the relay's end index for the sender is the value.
enum class Direction : std::uint8_t {
  kToHost = 0,     // the gateway's bytes, '<'
  kToGateway = 1,  // the host's bytes, '>'
};

inline char DirectionMark(Direction direction) {
  return direction == Direction::kToGateway ? '>' : '<';
}

// The direction of the bytes that the relay's end `from` sent.
inline Direction SentFrom(int from) {
  return from == 1 ? Direction::kToGateway : Direction::kToHost;
}

// What a note says happened. Faults on one byte come first, those of a piece next, then those of
// the line itself; a kind added later goes at the end, which no record's form relies on.
enum class NoteKind : std::uint8_t {
  kNoise,   // `first` the byte inserted before the sent byte
  kDrop,    // `first` the byte lost
  kFlip,    // `first` the byte as sent, `second` as it arrived
  kSplit,   // the piece from the sent byte on comes apart from the one before
  kDelay,   // `first` the milliseconds the piece waited
  kStall,   // `first` the milliseconds the direction stood still
  kHangup,  // the host's line went: `first` the ms until it comes back (-1: it stays down),
            // `second` the bytes the host had been written and had not read
  kBack,    // the host's line is back
  kExclusiveCleared,  // the host closed its line left exclusive (TIOCEXCL), which was cleared
  kSettings,  // the host's settings, first seen or changed: `first` the host's, `second` the
              // gateway's, each as PackSettings has them
  kGarble,    // what arrived is not what was sent: `first` the sender's speed, `second` the
              // receiver's, `sent` how many bytes were sent
};

// A fault or an event of the line, on the sent byte `sent` of `direction`. `intoNext` places a
// note on a byte within the next delivery of its direction: the byte it touched (or, for a byte
// lost, the next one) is that many bytes into it.
struct LineNote {
  NoteKind kind = NoteKind::kSplit;
  Direction direction = Direction::kToHost;
  std::uint64_t sent = 0;
  std::int64_t first = 0;
  std::int64_t second = 0;
  std::uint32_t intoNext = 0;
};

// Whether a note is of the line itself rather than of the bytes: every unit under way is cut
// off at it.
inline bool OfTheLine(NoteKind kind) {
  return kind == NoteKind::kHangup || kind == NoteKind::kBack ||
         kind == NoteKind::kExclusiveCleared;
}

// The note's --fault name ("flip"), or the event's ("hangup", "back", "exclusive").
const char* NoteName(NoteKind kind);

// The note in the wire log's words, without its direction: "flip at sent byte 3: 00 -> 04",
// "hangup at sent byte 12: back in 500 ms", "line back at sent byte 12".
std::string NoteText(const LineNote& note);

// A line's settings in one number, for a note: the speed, the stop bits and RTS/CTS.
inline std::int64_t PackSettings(std::uint32_t speed, int stopBits, bool rtscts) {
  return static_cast<std::int64_t>(speed) | (static_cast<std::int64_t>(stopBits) << 32) |
         (static_cast<std::int64_t>(rtscts) << 40);
}
inline std::uint32_t PackedSpeed(std::int64_t packed) {
  return static_cast<std::uint32_t>(packed & 0xffffffff);
}
inline int PackedStopBits(std::int64_t packed) {
  return static_cast<int>((packed >> 32) & 0xff);
}
inline bool PackedRtsCts(std::int64_t packed) {
  return ((packed >> 40) & 1) != 0;
}
