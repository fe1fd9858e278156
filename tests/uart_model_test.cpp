// The line's model against cases worked out by hand, bit by bit, from how a UART reads a line:
// a falling edge starts a frame, the line is looked at again half a bit later, each data bit
// (least significant first) and the first stop bit are read at their middles, and a sample
// that falls on an edge reads the bit that begins there. Each case's working is beside it.
#include "tools/gatewaysim-run/line/uart_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Heard {
  std::vector<unsigned char> bytes;
  std::vector<std::int64_t> at;
};

// Sends `bytes` back to back from time 0, `chunk` at a time (each chunk heard as far as the
// line is known when it is sent), then lets the line idle for a second.
Heard Carry(const UartSender& sender, const UartReceiver& receiver,
            const std::vector<unsigned char>& bytes, std::size_t chunk = SIZE_MAX) {
  UartLine line;
  UartSetUp(line, sender, receiver, 0);
  std::vector<UartHeard> heard;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    UartSend(line, bytes[i], 0);
    if ((i + 1) % chunk == 0) UartHear(line, UartFreeAtNs(line), heard);
  }
  UartHear(line, UartFreeAtNs(line), heard);
  std::int64_t decided = 0;
  if (UartWaiting(line, decided)) UartHear(line, decided, heard);
  UartHear(line, 1'000'000'000, heard);
  Heard result;
  for (const UartHeard& one : heard) {
    result.bytes.push_back(one.byte);
    result.at.push_back(one.at);
  }
  return result;
}

const std::vector<unsigned char> kQuery = {0xa5, 0x00, 0x00, 0x70, 0x00};

UartSender At(std::uint32_t baud, int stopBits = 1) {
  return {baud, stopBits};
}
UartReceiver Reading(std::uint32_t baud) {
  return UartReceiver{baud};
}

// 0xe6 at 19200 read at 9600. Each of the receiver's bits is two of the sender's, so its
// samples fall at the sender's bits 1, 3, 5, ... 19. 0xe6 sends start 0, then 0 1 1 0 0 1 1 1,
// stop 1 (bits 0 to 9), and the line idles high after. The start is checked at bit 1 (0: a
// start), data read at bits 3 5 7 9 11 13 15 17 = 1 0 1 1 1 1 1 1, the stop at 19 (idle, high):
// 0b11111101, 0xfd, at 19 of the sender's bits.
TEST(UartModel, AByteAt19200ReadAt9600) {
  const Heard heard = Carry(At(19200), Reading(9600), {0xe6});
  EXPECT_EQ(heard.bytes, (std::vector<unsigned char>{0xfd}));
  ASSERT_EQ(heard.at.size(), 1U);
  EXPECT_EQ(heard.at[0], 989584);  // 19 / 19200 s, to the next nanosecond
}

// 0x55 at 4800 read at 9600. Each of the sender's bits is two of the receiver's: in the
// receiver's bits the line is low over [0,2) (start), then 1 0 1 0 1 0 1 0 over [2,4) ... [16,18),
// high from 18 (stop, idle). First frame: edge at 0, samples at 0.5 (low: a start), 1.5 ... 8.5
// read 0 1 1 0 0 1 1 0 = 0x66, the stop at 9.5 falls in [8,10), low: a framing error, not a
// break (the line was high at 2.5). The hunt goes on from 9.5, in a low bit: the next fall is
// at 12 (high over [10,12), low over [12,14)). Second frame: 12.5 low, a start; 13.5 ... 20.5
// read 0 1 1 0 0 1 1 1 = 0xe6; the stop at 21.5 is idle, high. Nothing falls after.
TEST(UartModel, Ox55At4800ReadAt9600) {
  struct Case {
    UartReceiver receiver;
    std::vector<unsigned char> bytes;
  };
  UartReceiver checked = Reading(9600);
  checked.inpck = true;
  UartReceiver ignored = checked;
  ignored.ignpar = true;
  for (const Case& c : {
           Case{Reading(9600), {0x66, 0xe6}},  // without INPCK: the byte as it was read
           Case{checked, {0x00, 0xe6}},        // INPCK: the framing error as 0x00
           Case{ignored, {0xe6}},              // INPCK and IGNPAR: dropped
       }) {
    const Heard heard = Carry(At(4800), c.receiver, {0x55});
    EXPECT_EQ(heard.bytes, c.bytes);
  }
  const Heard heard = Carry(At(4800), Reading(9600), {0x55});
  EXPECT_EQ(heard.at, (std::vector<std::int64_t>{989584, 2239584}));  // 9.5 and 21.5 bits
}

// The query a5 00 00 70 00 at 115200 read at 9600. One of the receiver's bits is 12 of the
// sender's, so its samples come every 12 of them, the first 6 after the edge. In the sender's
// bits the frames lie back to back over [0,10), [10,20) ...: in each, bit 0 is the start (low),
// 1 to 8 the data, 9 the stop (high). a5 is 1 0 1 0 0 1 0 1 from the least significant bit:
// bits 1 to 8 of the first frame; 70 is 0 0 0 0 1 1 1 0, bits 31 to 38.
// The edge at 0 is checked at 6, which is a5's bit 5 (1): a false start. The hunt goes on after
// 6: bit 6 is high and bit 7 low, the next fall is at 7. Checked at 13 (the second frame's data:
// low), a start; data at 25 (third frame, 0), 37 (70's bit 6: 1), 49 (the last frame's stop: 1),
// 61 to 109 (idle: 1): 0 1 1 1 1 1 1 1 = 0xfe; the stop at 121, idle: high. Nothing falls after.
TEST(UartModel, AQueryAt115200ReadAt9600) {
  const Heard heard = Carry(At(115200), Reading(9600), kQuery);
  EXPECT_EQ(heard.bytes, (std::vector<unsigned char>{0xfe}));
  ASSERT_EQ(heard.at.size(), 1U);
  EXPECT_EQ(heard.at[0], 1050348);  // 121 / 115200 s, to the next nanosecond
}

// 0x00 at 1200 read at 9600 holds the line low for 9 of the sender's bits, 72 of the
// receiver's: its first frame is all low, low throughout, a break. The stop's sample at 9.5 is
// in that low; the line rises at 72 and never falls again. A break is 0x00, or nothing with
// IGNBRK, or with BRKINT (whose SIGINT a pseudo-terminal cannot raise); INPCK has no say.
TEST(UartModel, ALongLowIsABreak) {
  struct Case {
    bool ignbrk, brkint, inpck;
    std::vector<unsigned char> bytes;
  };
  for (const Case& c : {
           Case{false, false, false, {0x00}},
           Case{false, false, true, {0x00}},
           Case{true, false, false, {}},
           Case{false, true, false, {}},
       }) {
    UartReceiver receiver = Reading(9600);
    receiver.ignbrk = c.ignbrk;
    receiver.brkint = c.brkint;
    receiver.inpck = c.inpck;
    EXPECT_EQ(Carry(At(1200), receiver, {0x00}).bytes, c.bytes) << c.ignbrk << c.brkint << c.inpck;
  }
}

// At one speed the bytes arrive as sent, each at the middle of its stop bit: 20 bytes at 9600
// from 9.5 bits to 199.5, 19 frames of 10 bits between the first and the last. Two stop bits
// against one is no mismatch (only the first is read); frames of 11 bits then.
TEST(UartModel, OneSpeedCarriesTheBytesAsSent) {
  std::vector<unsigned char> reply;
  for (int i = 0; i < 20; ++i) reply.push_back(static_cast<unsigned char>(0xa5 + 37 * i));
  const Heard heard = Carry(At(9600), Reading(9600), reply);
  EXPECT_EQ(heard.bytes, reply);
  ASSERT_EQ(heard.at.size(), 20U);
  EXPECT_EQ(heard.at[0], 989584);     // 9.5 / 9600 s
  EXPECT_EQ(heard.at[19], 20781250);  // 199.5 / 9600 s
  EXPECT_EQ(Carry(At(9600, 2), Reading(9600), reply).bytes, reply);
  EXPECT_EQ(Carry(At(9600, 2), Reading(9600), reply).at[19], 22760417);  // (19 × 11 + 9.5) / 9600
}

// However the bytes are handed in, the same frames at the same times read the same.
TEST(UartModel, TheChunkingChangesNothing) {
  for (const std::size_t chunk : {1U, 2U, 3U}) {
    EXPECT_EQ(Carry(At(115200), Reading(9600), kQuery, chunk).bytes,
              (std::vector<unsigned char>{0xfe}))
        << chunk;
    EXPECT_EQ(Carry(At(4800), Reading(9600), {0x55, 0x55}, chunk).bytes,
              Carry(At(4800), Reading(9600), {0x55, 0x55}).bytes)
        << chunk;
  }
}

// 0x7f then 0x00 at 9600, read at 2400, the second handed in after the first but back to back
// with it. Each of the receiver's bits is four of the sender's. 0x7f sends start 0, then
// 1 1 1 1 1 1 1 0, stop 1 (bits 0 to 9); 0x00 its start at 10, zeros to 18, its stop at 19, and
// the line idles high after. The edge at 0 is checked at bit 2 (1: a false start); the next
// falling edge is 0x7f's last data bit at 8, checked at 10, where 0x00's start bit begins (0: a
// start) whenever 0x00 was handed in; data read at bits 14 18 22 26 30 34 38 42 = 0 0 1 1 1 1
// 1 1, the stop at 46 (idle, high): 0b11111100, 0xfc. Heard as far as the line is known after
// 0x7f alone, the check at 10 is still to come.
TEST(UartModel, ASampleWhereTheLineEndsWaitsForWhatFollows) {
  for (const std::size_t chunk : {1U, 2U}) {
    EXPECT_EQ(Carry(At(9600), Reading(2400), {0x7f, 0x00}, chunk).bytes,
              (std::vector<unsigned char>{0xfc}))
        << chunk;
  }
}

// B0 passes nothing, either way.
TEST(UartModel, B0PassesNothing) {
  EXPECT_TRUE(Carry(At(9600), Reading(0), kQuery).bytes.empty());
  EXPECT_TRUE(Carry(At(0), Reading(9600), kQuery).bytes.empty());
}

}  // namespace
