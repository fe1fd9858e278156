#include "tools/gatewaypeer/query_gateway.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "protocol/data_payload.h"
#include "protocol/hex_text.h"
#include "protocol/packet_decoder.h"
#include "serial/time_limit.h"

namespace {

using Clock = std::chrono::steady_clock;

// At 9600 baud a byte takes about a millisecond, so a quiet spell this long means the sender is
// done: with the packet (bytes that keep coming after it mean its len understated it), or with
// whatever was on the line before the query.
constexpr std::uint32_t kQuietMs = 50;

// gatewaypeer asks more of a reply than the protocol does: a mote id comes with at least one
// reading, and the readings keep the packet's total length within its byte.
std::string LenProblem(std::uint8_t len) {
  if (const std::string problem = DataLengthProblem(len); !problem.empty()) {
    return "data packet " + problem;
  }
  if (len == MoteIdSize) return "data packet len 2 holds a mote id but no readings";
  if (const std::size_t readings = ReadingsIn(len); readings > MaxReadings) {
    return "data packet len " + std::to_string(len) + " holds " + std::to_string(readings) +
           " readings, more than the " + std::to_string(MaxReadings) + " that fit in a packet";
  }
  return "";
}

// Hands `bytes` to the decoder, and says what it made of them: it stops at a first byte that
// is not the start byte.
DecodeProgress Decode(PacketDecoder& decoder, std::span<const std::uint8_t> bytes) {
  DecodeProgress progress = DecodeProgress::Partial;
  for (std::size_t at = 0, taken = 0; at < bytes.size(); at += taken) {
    progress = TakeBytes(decoder, bytes.subspan(at), taken);
    if (progress == DecodeProgress::NotStartByte) break;
  }
  return progress;
}

// Reads `count` bytes onto the end of `into` within what is left of `limit`.
std::int32_t ReadMore(CSerial& port, Packet& into, std::size_t count, const TimeLimit& limit,
                      std::size_t& got) {
  const std::size_t before = into.size();
  into.resize(before + count);
  got = 0;
  const std::int32_t result = port.Read(into.data() + before, count, &got,
                                        std::max<std::uint32_t>(limit.MillisecondsLeft(), 1));
  into.resize(before + got);
  return result;
}

// Reads and drops what arrives until a wait of `firstWaitMs`, then each quiet spell after that,
// brings nothing, or `limit` is up; a line that fails has fallen quiet too, and is the next
// read's to report. Every byte is counted, however many.
Discarded TakeUntilQuiet(CSerial& port, std::uint32_t firstWaitMs, const TimeLimit& limit) {
  Discarded taken;
  for (std::uint32_t wait = firstWaitMs;;) {
    std::uint8_t bytes[4096];
    std::size_t got = 0;
    port.Read(bytes, sizeof bytes, &got, wait);
    taken.count += got;
    if (got == 0) return taken;
    if (limit.Expired()) {
      taken.quiet = false;
      return taken;
    }
    wait = std::min(kQuietMs, limit.MillisecondsLeft());
  }
}

// One query and its reply under way: what each step reads with, and where it says what failed.
struct Exchange {
  CSerial& port;
  std::chrono::milliseconds timeout;
  const TimeLimit& limit;
  GatewayReply& reply;
  std::string& error;
};

bool Failed(Exchange& exchange, std::int32_t result, const std::string& waitingFor) {
  exchange.error = IsTimeOut(result) ? waitingFor + " within " + Seconds(exchange.timeout)
                                     : "line failed while waiting: " + DescribePortError(result);
  return false;
}

bool SendQuery(Exchange& exchange, Clock::time_point& sent) {
  std::size_t written = 0;
  const std::int32_t sending =
      exchange.port.Write(kQueryPacket.data(), kQueryPacket.size(), &written);
  // A line that fails once the whole query is on it (while it drains) has had the query, and
  // may have answered it: that is a failure while waiting for the reply.
  if (sending != 0 && written < kQueryPacket.size()) {
    exchange.error = "cannot send the query: " + DescribePortError(sending);
    return false;
  }
  sent = Clock::now();
  return sending == 0 || Failed(exchange, sending, "no reply");
}

bool TakeAcknowledgement(Exchange& exchange) {
  Packet& raw = exchange.reply.raw;
  std::size_t got = 0;
  if (const auto result = ReadMore(exchange.port, raw, 1, exchange.limit, got); result != 0) {
    return Failed(exchange, result, "no reply");
  }
  if (raw[0] != QueryAckByte) {
    exchange.error = "reply starts with " + HexNumber(raw[0], 2) +
                     ", not the acknowledgement byte " + HexNumber(QueryAckByte, 2);
    return false;
  }
  return true;
}

// The header in one read, as it comes at once from a gateway; the decoder frames it.
bool TakeHeader(Exchange& exchange, PacketDecoder& decoder) {
  Packet& raw = exchange.reply.raw;
  std::size_t got = 0;
  if (const auto result = ReadMore(exchange.port, raw, HeaderSize, exchange.limit, got);
      result != 0) {
    return Failed(exchange, result,
                  "data packet cut short: " + std::to_string(got) + " of " +
                      std::to_string(HeaderSize) + " header bytes arrived");
  }
  if (Decode(decoder, std::span(raw).subspan(1)) == DecodeProgress::NotStartByte) {
    exchange.error = "data packet starts with " + HexNumber(raw[1], 2) + ", not the start byte " +
                     HexNumber(PacketStartByte, 2);
    return false;
  }
  const PacketHeader header = DecodeHeader(decoder.packet);
  if (header.packettype != DataPacketType) {
    exchange.error = "data packet has type " + HexNumber(header.packettype, 2) + ", not " +
                     HexNumber(DataPacketType, 2);
    return false;
  }
  return true;
}

bool TakePayload(Exchange& exchange, PacketDecoder& decoder) {
  if (PacketTaken(decoder)) return true;
  Packet& raw = exchange.reply.raw;
  const std::size_t before = raw.size();
  std::size_t got = 0;
  if (const auto result = ReadMore(exchange.port, raw, BytesWanted(decoder), exchange.limit, got);
      result != 0) {
    return Failed(exchange, result,
                  "data packet cut short: its len says " + std::to_string(decoder.packet[4]) +
                      " payload bytes, " + std::to_string(got) + " arrived");
  }
  Decode(decoder, std::span(raw).subspan(before));
  return true;
}

// Always one whole quiet spell, however late the packet came.
bool NothingFollows(Exchange& exchange, std::uint8_t len) {
  const Discarded extra = TakeUntilQuiet(
      exchange.port, kQuietMs, TimeLimit(static_cast<std::uint32_t>(exchange.timeout.count())));
  if (extra.count == 0) return true;
  exchange.error = "data packet longer than its len (" + std::to_string(len) +
                   "): " + std::to_string(extra.count) + " more byte" +
                   (extra.count == 1 ? "" : "s") + " followed it" +
                   (extra.quiet ? "" : ", still coming after " + Seconds(exchange.timeout));
  return false;
}

}  // namespace

std::string Seconds(std::chrono::milliseconds timeout) {
  const long long ms = timeout.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text + " s";
}

Discarded DiscardPendingInput(CSerial& port, const TimeLimit& limit) {
  // No wait at first: a line with nothing waiting costs the query no time.
  return TakeUntilQuiet(port, 0, limit);
}

bool QueryGateway(CSerial& port, std::chrono::milliseconds timeout, const TimeLimit& limit,
                  GatewayReply& reply, std::string& error) {
  reply = GatewayReply{};
  Exchange exchange{port, timeout, limit, reply, error};
  Clock::time_point sent;
  PacketDecoder decoder;
  if (!SendQuery(exchange, sent) || !TakeAcknowledgement(exchange) ||
      !TakeHeader(exchange, decoder) || !TakePayload(exchange, decoder)) {
    return false;
  }
  reply.latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
  const PacketHeader header = DecodeHeader(decoder.packet);
  if (!NothingFollows(exchange, header.len)) return false;
  if (error = LenProblem(header.len); !error.empty()) return false;
  reply.address = header.address;

  // Every len that LenProblem lets through decodes.
  const std::optional<DataPayload> payload =
      DecodeDataPayload(std::span(decoder.packet).subspan(HeaderSize));
  reply.hasMote = payload->hasMote;
  reply.moteid = payload->moteid;
  reply.readings = payload->readings;
  return true;
}
