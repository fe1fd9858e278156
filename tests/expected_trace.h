// The console text the program prints, written out in full for comparison with what it did print,
// and a model that writes it out for any stream of bytes the program reads.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "driver/random_source.h"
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

// The reply to the next query of a run whose draws so far `random` holds, as it goes on the wire
// (acknowledgement byte first): made by the program's own reply code, which draws from
// `random` (driver/random_source.h) and lays the packet out with protocol/'s builder.
Bytes NextReply(RandomSource& random);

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
  RandomSource random_;
  std::string trace_;
  Bytes replies_;
  int queries_ = 0;
};
