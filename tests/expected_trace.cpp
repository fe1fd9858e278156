/*
 * Works out the trace and reply bytes to expect for the bytes a gateway receives. Feed takes them
 * one at a time, in order of arrival, and EndPacket adds a reply when a query is complete. The
 * draws carry on from one query to the next.
 */
#include "tests/expected_trace.h"

#include "protocol/packet.h"

Bytes ReplyBytes(const ReplyValues& values) {
  const auto low = [](int value) { return static_cast<std::uint8_t>(value & 0xFF); };
  const auto high = [](int value) { return static_cast<std::uint8_t>(value >> 8); };
  // All the reply's room at once: GCC 12 at -O3 takes a vector of 8 that grows for out of bounds.
  Bytes reply;
  reply.reserve(20);
  reply.insert(reply.end(),
               {0x27, 0xA5, 0x00, 0x00, 0x00, 0x0E, low(values.moteid), high(values.moteid)});
  for (int channel = 1; channel <= 4; ++channel) {
    const int value = values.channels[channel - 1];
    reply.insert(reply.end(), {static_cast<std::uint8_t>(channel), low(value), high(value)});
  }
  return reply;
}

// The order of draws is fixed: the mote first, then channels 4 down to 1. From a state of 1 the
// first draw is 2745024 >> 16 = 41, which gives mote 41.
ReplyValues NextReplyValues(ModelDraws& draws) {
  const auto draw = [&] {
    draws.state = draws.state * 214013u + 2531011u;
    return static_cast<int>((draws.state >> 16) & 0x7FFF);
  };
  ReplyValues values;
  values.moteid = draw() % 1000;
  for (int channel = 4; channel >= 1; --channel) values.channels[channel - 1] = draw() % 100;
  return values;
}

void ExpectedGateway::Feed(std::uint8_t byte) {
  switch (state_) {
    case State::Start:
      if (byte != PacketStartByte) {
        trace_ += kCorruptLine;
        return;
      }
      trace_ += "Reading header (4 bytes)...\n";
      header_.clear();
      state_ = State::Header;
      return;
    case State::Header:
      header_.push_back(byte);
      if (header_.size() < 4) return;
      trace_ +=
          "Received rest of header\n" +
          HeaderTrace(static_cast<unsigned>(header_[0] | header_[1] << 8), header_[2], header_[3]) +
          "Receiveing data... (" + std::to_string(header_[3]) + " bytes)";
      left_ = header_[3];
      state_ = State::Payload;
      // An empty payload ends here, or the next packet's start byte would be taken as payload.
      if (left_ == 0) EndPacket();
      return;
    case State::Payload:
      if (--left_ == 0) EndPacket();
      return;
  }
}

void ExpectedGateway::EndPacket() {
  trace_ += "done.\n";
  state_ = State::Start;
  // The header stays in place until the next start byte, so the type can still be read. Other
  // packets use up no draws.
  if (header_[2] != QueryPacketType) return;
  const Bytes reply = NextReply(draws_);
  trace_ += ReplyTrace(reply);
  replies_.insert(replies_.end(), reply.begin(), reply.end());
  ++queries_;
}
