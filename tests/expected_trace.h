// The console text the program prints, written out in full for comparison with what it did print,
// and a model that writes it out for any stream of bytes the program reads.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "tests/pty_pair.h"

inline const std::string kCorruptLine = "Packet corrupt (did not receive correct startbyte)!\n";

inline std::string HeaderTrace(unsigned address, unsigned packettype, unsigned len) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Header:\n"
                "  startbyte  = 0xa5\n"
                "  address    = 0x%04x\n"
                "  packettype = 0x%02x\n"
                "  len        = %u\n",
                address, packettype, len);
  return text;
}

// What the reader prints for one packet with a good start byte.
inline std::string ReaderTrace(unsigned address, unsigned packettype, unsigned len) {
  return "Reading header (4 bytes)...\n"
         "Received rest of header\n" +
         HeaderTrace(address, packettype, len) + "Receiveing data... (" + std::to_string(len) +
         " bytes)done.\n";
}

// The parts, one after the other, as they go on the wire.
inline Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

inline const Bytes kQuery = {0xA5, 0x00, 0x00, 0x70, 0x00};

// The first and second replies of a run, as they go on the wire.
inline const Bytes kFirstReply = {0x27, 0xA5, 0x00, 0x00, 0x00, 0x0E, 0x29, 0x00, 0x01, 0x45,
                                  0x00, 0x02, 0x00, 0x00, 0x03, 0x22, 0x00, 0x04, 0x43, 0x00};
inline const Bytes kSecondReply = {0x27, 0xA5, 0x00, 0x00, 0x00, 0x0E, 0xD4, 0x02, 0x01, 0x40,
                                   0x00, 0x02, 0x3E, 0x00, 0x03, 0x3A, 0x00, 0x04, 0x4E, 0x00};

// What the reply prints for a packet as above (without the acknowledgement byte).
inline std::string ReplyTrace(const Bytes& reply) {
  std::string text = "Query heard!\n\nSending data packet:\n  from moteid:\t" +
                     std::to_string(reply[6] | (reply[7] << 8)) + "\n";
  for (std::size_t i = 1; i < reply.size(); ++i) {
    char item[8];
    std::snprintf(item, sizeof item, "0x%02x, ", reply[i]);
    text += item;
  }
  return text + "\n" + HeaderTrace(0x0000, 0x00, 14);
}

// One "Win32 Error Code" line for each code, in order, as the program reports its failures on
// standard error.
inline std::string ErrorLines(std::initializer_list<int> codes) {
  std::string lines;
  for (const int code : codes) lines += "Win32 Error Code: " + std::to_string(code) + "\n";
  return lines;
}

// What a reply says: its mote id and the readings of channels 1 to 4.
struct ReplyValues {
  int moteid = 0;
  int channels[4] = {};
};

// The first replies of a run, worked out by hand from the gateway's generator and written down.
inline constexpr ReplyValues kFirstTenReplies[] = {
    {41, {69, 0, 34, 67}},   {724, {64, 62, 58, 78}}, {705, {61, 27, 81, 45}},
    {491, {36, 27, 42, 95}}, {391, {92, 53, 2, 4}},   {382, {95, 18, 16, 21}},
    {447, {69, 38, 71, 26}}, {912, {94, 35, 99, 67}}, {703, {73, 33, 22, 11}},
    {664, {68, 53, 11, 41}},
};

// The reply as it goes on the wire, acknowledgement byte first, laid out here byte by byte: the
// header (start byte, address 0x0000, type 0x00, len 14), the mote id, then each channel and
// its value, all little-endian.
Bytes ReplyBytes(const ReplyValues& values);

// The gateway's draws, written again here from how they are described and not from the
// program's code: a state that starts at 1 and becomes state * 214013 + 2531011 modulo 2^32
// at each draw, which is bits 16 to 30 of the new state. A reply draws the mote id (modulo 1000),
// then the channels 4, 3, 2 and 1 in that order (each modulo 100).
struct ModelDraws {
  std::uint32_t state = 1;
};
ReplyValues NextReplyValues(ModelDraws& draws);

// The reply to the next query of a run whose draws so far `draws` holds, as it goes on the wire.
inline Bytes NextReply(ModelDraws& draws) {
  return ReplyBytes(NextReplyValues(draws));
}

// What the program prints and sends for the bytes it reads, fed one byte at a time: the text
// stands exactly as the real trace does whenever the program waits for its next byte.
class ExpectedGateway {
 public:
  void Feed(std::uint8_t byte);
  void Feed(const Bytes& bytes) {
    for (const std::uint8_t byte : bytes) Feed(byte);
  }

  bool AtPacketBoundary() const { return state_ == State::Start; }
  const std::string& Trace() const { return trace_; }
  // Every reply so far, one after the other.
  const Bytes& Replies() const { return replies_; }
  int Queries() const { return queries_; }

 private:
  enum class State { Start, Header, Payload };

  void EndPacket();

  State state_ = State::Start;
  Bytes header_;
  int left_ = 0;
  ModelDraws draws_;
  std::string trace_;
  Bytes replies_;
  int queries_ = 0;
};
