#include "simulator/packet_reader.h"

#include <algorithm>

#include "protocol/packet_decoder.h"
#include "trace/trace.h"

namespace {

// The line as the decoder's source: one blocking read for each request.
std::int32_t ReadFromLine(CSerial& port, std::uint8_t* into, std::size_t count, std::size_t& got) {
  return port.Read(into, count, &got);
}

// A field whose read fails reads as zeros, the whole field, so that a cut-off packet carries no
// stale memory and the loop goes on as the line allows.
void PullOrZero(CSerial& port, PacketDecoder& decoder) {
  const auto source = [&](std::uint8_t* into, std::size_t count, std::size_t& got) {
    if (ReadFromLine(port, into, count, got) != 0) std::fill_n(into, count, std::uint8_t{0});
    got = count;
    return std::int32_t{0};
  };
  PullField(decoder, source);
}

}  // namespace

std::optional<Packet> ReadPacket(CSerial& port) {
  // Each read below may wait for the line: what has been traced goes out before it.
  FlushTrace();
  PacketDecoder decoder;
  const PullResult start =
      PullField(decoder, [&](std::uint8_t* into, std::size_t count, std::size_t& got) {
        return ReadFromLine(port, into, count, got);
      });
  if (start.result != 0 || start.progress == DecodeProgress::NotStartByte) return std::nullopt;

  Trace("Reading header (%d bytes)...\n", static_cast<int>(HeaderSize - 1));
  FlushTrace();
  while (!HeaderTaken(decoder)) PullOrZero(port, decoder);
  Trace("Received rest of header\n");
  const PacketHeader header = DecodeHeader(decoder.packet);
  Trace("%s", FormatPacketHeader(header).c_str());

  // "Receiveing" is what peers' log parsers have always matched on.
  Trace("Receiveing data... (%d bytes)", header.len);
  // An empty payload is no wait: its line goes out whole, with the next flush.
  if (!PacketTaken(decoder)) {
    FlushTrace();
    PullOrZero(port, decoder);
  }
  Trace("done.\n");
  return std::move(decoder.packet);
}
