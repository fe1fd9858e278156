#include "simulator/receive_loop.h"

#include "simulator/packet_reader.h"
#include "trace/trace.h"

void ReceiveOnePacket(CSerial& port, RandomSource& random, const ReplyTiming& timing) {
  const auto packet = ReadPacket(port);
  if (!packet) {
    Trace("Packet corrupt (did not receive correct startbyte)!\n");
    FlushTrace();
    return;
  }
  if (DecodeHeader(*packet).packettype == QueryPacketType) ReplyToQuery(port, random, timing);
}

void RunReceiveLoop(CSerial& port, const ReplyTiming& timing) {
  RandomSource random;
  for (;;) ReceiveOnePacket(port, random, timing);
}
