#include "tests/expected_trace.h"

#include <stdexcept>

#include "driver/query_reply.h"
#include "protocol/packet.h"
#include "serial/serial.h"
#include "tests/trace_capture.h"

Bytes NextReply(RandomSource& random) {
  // The program's own reply, with no pause after it, on a line of our own that lives as long as
  // the process: what it draws and how it lays the packet out are never written again here.
  static PtyPair line;
  static CSerial port;
  if (!port.IsOpen() && port.Open(line.SlavePath().c_str()) != 0) {
    throw std::runtime_error("cannot open the reply model's line");
  }
  {
    // The trace of the reply is ReplyTrace's to write out.
    TraceCapture discarded;
    ReplyToQuery(port, random, ReplyTiming{std::chrono::milliseconds(0), MonotonicMilliseconds});
  }
  return line.Receive(kFirstReply.size());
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
  if (header_[2] != QueryPacketType) return;
  const Bytes reply = NextReply(random_);
  trace_ += ReplyTrace(reply);
  replies_.insert(replies_.end(), reply.begin(), reply.end());
  ++queries_;
}
