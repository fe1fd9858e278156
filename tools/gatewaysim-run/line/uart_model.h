// What a UART at one speed reads from the frames a UART at another sends: the line as a real one
// would carry it, so that a host set to the wrong speed reads garbage, as it would from the real
// gateway. Frames are 8 data bits, no parity (all a pseudo-terminal keeps), least significant
// bit first, after a low start bit and before one or two high stop bits; the line idles high.
//
// The receiver hunts for a falling edge, checks the line again at the middle of that start bit
// (high there: a false start, and it hunts again), samples each data bit at its middle and the
// first stop bit only (so that two stop bits against one at the same speed read as meant, as on
// a 16550), then hunts again from the stop bit's sample. A stop bit read low is a framing error;
// a frame all low, the line held low throughout, is a break. Each is delivered as n_tty delivers
// it for the receiver's flags.
//
// Time is counted in ticks of 1 / (2 × sender's speed × receiver's speed) of a second, in which
// every bit's edge and every sample falls on a whole number: a sample that falls on an edge reads
// the bit that begins there, whatever the rounding of nanoseconds would have said. Nothing here
// reads a clock; the same frames at the same times give the same bytes, however they are handed
// in.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

struct UartSender {
  std::uint32_t baud = 9600;  // 0: B0, which sends nothing
  int stopBits = 1;
  bool operator==(const UartSender&) const = default;
};

// The receiver's speed and what its termios says to do with a bad frame.
struct UartReceiver {
  std::uint32_t baud = 9600;  // 0: B0, which hears nothing
  bool inpck = false;         // a framing error is checked for
  bool ignpar = false;        // and then dropped, else read as 0x00
  bool ignbrk = false;        // a break is dropped
  bool brkint = false;        // a break would raise SIGINT (which a pty cannot): dropped
  bool operator==(const UartReceiver&) const = default;
};

struct UartFrame {
  std::int64_t start = 0;  // ticks
  unsigned char byte = 0;
};

// A byte the receiver delivers, and when (nanoseconds, on the clock the frames were sent by).
struct UartHeard {
  std::int64_t at = 0;
  unsigned char byte = 0;
};

// The line between one sender and one receiver, carried from one chunk to the next.
struct UartLine {
  UartSender sender;
  UartReceiver receiver;
  std::int64_t originNs = 0;     // tick 0
  std::int64_t freeAt = 0;       // ticks: the end of the last frame sent
  std::int64_t huntFrom = 0;     // ticks: where the receiver looks for its next falling edge
  std::deque<UartFrame> frames;  // those the receiver has not left behind
  bool started = false;          // UartSetUp has been called
};

// Starts the line afresh for `sender` and `receiver` at `nowNs` (or at the end of what was on
// it, when that is later). Frames still on it that the receiver has not read are lost, as a
// real line loses what is on it while its speed changes.
void UartSetUp(UartLine& line, const UartSender& sender, const UartReceiver& receiver,
               std::int64_t nowNs);

// Puts one frame on the line, at `notBeforeNs` or back to back with the last, whichever is
// later, after `idleFrames` frames' time of idle line (a byte lost on the way still took its
// time). Gives the nanosecond the frame ends at. Nothing for a sender at B0.
std::int64_t UartSend(UartLine& line, unsigned char byte, std::int64_t notBeforeNs,
                      std::uint64_t idleFrames = 0);

// `idleFrames` frames' time of idle line, from `notBeforeNs` or the end of the last frame,
// whichever is later: bytes lost on the way after the last sent.
void UartIdle(UartLine& line, std::uint64_t idleFrames, std::int64_t notBeforeNs);

// Where the line is free again: the end of its last frame, in nanoseconds.
std::int64_t UartFreeAtNs(const UartLine& line);

// Appends what the receiver reads from the line as it is known up to `knownNs` (nothing more is
// sent before then but a frame back to back with the last: the line idles from its last frame
// to there, and at its end only when `knownNs` is past it).
void UartHear(UartLine& line, std::int64_t knownNs, std::vector<UartHeard>& heard);

// Whether a frame the receiver has begun to read waits on what the line does after its last
// frame; if so, `decidedNs` is when UartHear can tell, the line idling until then.
bool UartWaiting(const UartLine& line, std::int64_t& decidedNs);
