/*
 * Sends the query and reads the reply in stages, since each stage tells how much the next must
 * read: one acknowledgement byte, a header of fixed size, then as many payload bytes as the
 * header's len says. The stages append to `reply.raw` and draw on one shared time limit, so a slow
 * start leaves less for the rest. The payload is decoded only after the framing, the silence after
 * the packet and the length have passed their checks.
 */
#include "tools/query_gateway.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serial/time_limit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that keep coming right after the packet mean its len understated it; at 9600 baud a
// byte takes about a millisecond, so a quiet spell this long means the sender is done.
constexpr std::uint32_t kTrailingQuietMs = 50;

std::string Hex(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

// %g drops needless zeros: 20000 ms reads "20 s" and 1500 ms "1.5 s".
std::string Seconds(std::chrono::milliseconds timeout) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(timeout.count()) / 1000.0);
  return text;
}

// Reads `count` bytes onto the end of `into` within what is left of `limit`.
std::int32_t ReadMore(CSerial& port, Packet& into, std::size_t count, const TimeLimit& limit,
                      std::size_t& got) {
  // The buffer grows to take the whole request and is then cut back to what arrived, so after a
  // short read `into` holds no filler bytes and `got` can go into the error message.
  const std::size_t before = into.size();
  into.resize(before + count);
  got = 0;
  const std::int32_t result = port.Read(into.data() + before, count, &got,
                                        std::max<std::uint32_t>(limit.MillisecondsLeft(), 1));
  into.resize(before + got);
  return result;
}

}  // namespace

// Port errors are errno values; those without wording of their own here get the system's text.
std::string DescribePortError(std::int32_t code) {
  std::string meaning;
  switch (code) {
    case ENOENT:
      meaning = "no such device";
      break;
    case EBUSY:
      meaning = "busy: another program holds it";
      break;
    case ENOTTY:
      meaning = "not a serial device";
      break;
    case EACCES:
      meaning = "permission denied";
      break;
    case EIO:
      meaning = "the line hung up";
      break;
    default:
      meaning = std::strerror(code);
  }
  return meaning + " (error " + std::to_string(code) + ")";
}

bool QueryGateway(CSerial& port, std::chrono::milliseconds timeout, GatewayReply& reply,
                  std::string& error) {
  // Clears what an earlier query left in a reused reply. After a failure, `raw` still holds the
  // bytes read up to then.
  reply = GatewayReply{};
  if (const std::int32_t result = port.Write(kQueryPacket.data(), kQueryPacket.size());
      result != 0) {
    error = "cannot send the query: " + DescribePortError(result);
    return false;
  }
  // Taken once Write has returned, so the time spent in sending counts neither towards the latency
  // nor against the timeout.
  const Clock::time_point sent = Clock::now();
  const TimeLimit limit(static_cast<std::uint32_t>(timeout.count()));
  // Gives false in every case, so a caller can return its result directly. `waitingFor` is used
  // only for a timeout; other errors are described by their code.
  const auto failed = [&](std::int32_t result, const std::string& waitingFor) {
    error = result == ETIMEDOUT ? waitingFor + " within " + Seconds(timeout)
                                : "line failed while waiting: " + DescribePortError(result);
    return false;
  };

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
  // raw[0] is the acknowledgement byte, so the header starts at index 1.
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
  // Measured before the wait for trailing bytes, which would otherwise add its quiet spell to the
  // latency.
  reply.latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);

  std::uint8_t extra[256];
  std::size_t extraCount = 0;
  // The result is ignored because running out of time is the good outcome here; only the count
  // matters. It stops at the buffer's 256 bytes, however many follow.
  port.Read(extra, sizeof extra, &extraCount, kTrailingQuietMs);
  if (extraCount > 0) {
    error = "data packet longer than its len (" + std::to_string(header.len) +
            "): " + std::to_string(extraCount) + " more bytes followed it";
    return false;
  }
  // A len of 8 passes as an id and two readings (2 + 2 * 3), while 7 leaves 5 bytes after the id
  // and is refused. Zero is accepted as a reply without a mote. The decoding below relies on this
  // to stay inside the payload.
  if (header.len != 0 && (header.len < 2 || (header.len - 2) % 3 != 0)) {
    error = "data packet len " + std::to_string(header.len) +
            " is not a mote id and whole readings (2 + 3 bytes each)";
    return false;
  }

  const std::uint8_t* payload = reply.raw.data() + 1 + HeaderSize;
  if (header.len != 0) {
    reply.hasMote = true;
    reply.moteid = LoadLittleEndian16(payload);
    // With len 8, `at` is 2 and then 5: the first byte of each reading stands alone and the next
    // two form a little-endian number.
    for (std::size_t at = 2; at < header.len; at += 3) {
      reply.readings.push_back({payload[at], LoadLittleEndian16(payload + at + 1)});
    }
  }
  return true;
}
