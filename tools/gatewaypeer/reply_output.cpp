/*
 * Formats a finished reply, or a failure, as text for a person or as one line of JSON, and hands
 * it to Trace. The two reply printers read raw[0], so they need a reply that holds at least its
 * acknowledgement byte. They leave flushing to the caller, while the error printer flushes for
 * itself.
 */
#include "tools/gatewaypeer/reply_output.h"

#include <string>

#include "driver/trace.h"

namespace {

// The space goes in before each byte but the first, so a5 00 has none at either end and no bytes
// give an empty string.
std::string HexBytes(const Packet& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    static const char kDigits[] = "0123456789abcdef";
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

double Milliseconds(std::chrono::microseconds latency) {
  return static_cast<double>(latency.count()) / 1000.0;
}

// `text` as a JSON string, quotes included. Bytes from 0x80 up pass as they are: the messages
// are UTF-8 where they are not ASCII.
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        // Where char is signed, a byte from 0x80 up is negative and would pass for a control
        // character without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char kDigits[] = "0123456789abcdef";
          quoted += "\\u00";
          quoted += kDigits[static_cast<unsigned char>(c) >> 4];
          quoted += kDigits[c & 0xF];
        } else {
          quoted += c;
        }
    }
  }
  return quoted + '"';
}

}  // namespace

void PrintReply(long number, const GatewayReply& reply) {
  Trace("reply %ld: acknowledgement 0x%02x, %zu bytes in %.3f ms\n", number, reply.raw[0],
        reply.raw.size(), Milliseconds(reply.latency));
  Trace("  address    0x%04x\n", static_cast<unsigned>(reply.address));
  if (reply.hasMote) {
    Trace("  moteid     %u\n", static_cast<unsigned>(reply.moteid));
  } else {
    Trace("  moteid     (none: no readings)\n");
  }
  for (const Reading& reading : reply.readings) {
    Trace("  channel %d  %d\n", reading.channel, reading.value);
  }
  Trace("  raw        %s\n", HexBytes(reply.raw).c_str());
}

void PrintReplyJson(long number, const GatewayReply& reply) {
  std::string readings;
  for (const Reading& reading : reply.readings) {
    if (!readings.empty()) readings += ',';
    readings += "{\"channel\":" + std::to_string(reading.channel) +
                ",\"value\":" + std::to_string(reading.value) + "}";
  }
  // An unquoted null lets a script tell a reply with no mote from one with mote id 0.
  const std::string moteid = reply.hasMote ? std::to_string(reply.moteid) : "null";
  // The raw bytes go in without JsonString, as hex digits and spaces need no escaping.
  Trace(
      "{\"reply\":%ld,\"ack\":%u,\"address\":%u,\"moteid\":%s,\"readings\":[%s],\"raw\":\"%s\","
      "\"latency_ms\":%.3f}\n",
      number, static_cast<unsigned>(reply.raw[0]), static_cast<unsigned>(reply.address),
      moteid.c_str(), readings.c_str(), HexBytes(reply.raw).c_str(), Milliseconds(reply.latency));
}

void PrintErrorJson(const std::string& message, int status) {
  Trace("{\"error\":%s,\"status\":%d}\n", JsonString(message).c_str(), status);
  // A failure leaves the query loop before the flush that follows each reply there, so the line is
  // flushed here.
  FlushTrace();
}
