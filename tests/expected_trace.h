// The console text the program prints, written out in full for comparison with what it did print.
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
