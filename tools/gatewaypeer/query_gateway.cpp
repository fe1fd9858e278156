#include "tools/gatewaypeer/query_gateway.h"

#include <algorithm>
#include <cstdio>

#include "serial/time_limit.h"

namespace {

using Clock = std::chrono::steady_clock;

// At 9600 baud a byte takes about a millisecond, so a quiet spell this long means the sender is
// done: with the packet (bytes that keep coming after it mean its len understated it), or with
// whatever was on the line before the query.
constexpr std::uint32_t kQuietMs = 50;

std::string Hex(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

// A data packet's len is 0 (no readings) or a mote id and 1 to 82 whole readings: the most that
// keeps the packet's total length within its byte.
std::string LenProblem(std::uint8_t len) {
  constexpr int kMostReadings = 82;
  if (len == 0) return "";
  if (len == 2) return "data packet len 2 holds a mote id but no readings";
  if (len < 2 || (len - 2) % 3 != 0) {
    return "data packet len " + std::to_string(len) +
           " is not a mote id and whole readings (2 + 3 bytes each)";
  }
  if (const int readings = (len - 2) / 3; readings > kMostReadings) {
    return "data packet len " + std::to_string(len) + " holds " + std::to_string(readings) +
           " readings, more than the " + std::to_string(kMostReadings) + " that fit in a packet";
  }
  return "";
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
  std::size_t written = 0;
  const std::int32_t sending = port.Write(kQueryPacket.data(), kQueryPacket.size(), &written);
  // A line that fails once the whole query is on it (while it drains) has had the query, and
  // may have answered it: that is a failure while waiting for the reply.
  if (sending != 0 && written < kQueryPacket.size()) {
    error = "cannot send the query: " + DescribePortError(sending);
    return false;
  }
  const Clock::time_point sent = Clock::now();
  const auto failed = [&](std::int32_t result, const std::string& waitingFor) {
    error = IsTimeOut(result) ? waitingFor + " within " + Seconds(timeout)
                              : "line failed while waiting: " + DescribePortError(result);
    return false;
  };
  if (sending != 0) return failed(sending, "no reply");

  std::size_t got = 0;
  if (const auto result = ReadMore(port, reply.raw, 1, limit, got); result != 0) {
    return failed(result, "no reply");
  }
  if (reply.raw[0] != QueryAckByte) {
    error = "reply starts with " + Hex(reply.raw[0]) + ", not the acknowledgement byte " +
            Hex(QueryAckByte);
    return false;
  }

  if (const auto result = ReadMore(port, reply.raw, HeaderSize, limit, got); result != 0) {
    return failed(result, "data packet cut short: " + std::to_string(got) + " of " +
                              std::to_string(HeaderSize) + " header bytes arrived");
  }
  const PacketHeader header = DecodeHeader(std::span(reply.raw).subspan(1));
  if (header.startbyte != PacketStartByte) {
    error = "data packet starts with " + Hex(header.startbyte) + ", not the start byte " +
            Hex(PacketStartByte);
    return false;
  }
  if (header.packettype != DataPacketType) {
    error = "data packet has type " + Hex(header.packettype) + ", not " + Hex(DataPacketType);
    return false;
  }
  if (const auto result = ReadMore(port, reply.raw, header.len, limit, got); result != 0) {
    return failed(result, "data packet cut short: its len says " + std::to_string(header.len) +
                              " payload bytes, " + std::to_string(got) + " arrived");
  }
  reply.latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);

  // Always one whole quiet spell, however late the packet came.
  const Discarded extra =
      TakeUntilQuiet(port, kQuietMs, TimeLimit(static_cast<std::uint32_t>(timeout.count())));
  if (extra.count > 0) {
    error = "data packet longer than its len (" + std::to_string(header.len) +
            "): " + std::to_string(extra.count) + " more byte" + (extra.count == 1 ? "" : "s") +
            " followed it" + (extra.quiet ? "" : ", still coming after " + Seconds(timeout));
    return false;
  }
  if (error = LenProblem(header.len); !error.empty()) return false;
  reply.address = header.address;

  const std::uint8_t* payload = reply.raw.data() + 1 + HeaderSize;
  if (header.len != 0) {
    reply.hasMote = true;
    reply.moteid = LoadLittleEndian16(payload);
    for (std::size_t at = 2; at < header.len; at += 3) {
      reply.readings.push_back({payload[at], LoadLittleEndian16(payload + at + 1)});
    }
  }
  return true;
}
