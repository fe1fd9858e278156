#include "tools/gatewaypeer/reply_output.h"

#include <string>

#include "plumbing/json_text.h"
#include "trace/trace.h"

namespace {

std::string HexBytes(const Packet& bytes) {
  return HexPairs(bytes.data(), bytes.size());
}

double Milliseconds(std::chrono::microseconds latency) {
  return static_cast<double>(latency.count()) / 1000.0;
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
  const std::string readings = JsonReadings(reply.readings);
  const std::string moteid = reply.hasMote ? std::to_string(reply.moteid) : "null";
  Trace(
      "{\"reply\":%ld,\"ack\":%u,\"address\":%u,\"moteid\":%s,\"readings\":%s,\"raw\":\"%s\","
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
