// DescribeUnit (stream_decoder.h): a unit in words.
#include <optional>

#include "protocol/data_payload.h"
#include "protocol/hex_text.h"
#include "protocol/stream_decoder.h"

namespace {

std::string Count(std::uint64_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// The packet named by its type: what it is and its address.
std::string PacketHead(const PacketHeader& header) {
  switch (header.packettype) {
    case QueryPacketType:
      return "query to " + HexNumber(header.address, 4);
    case DataPacketType:
      return "data packet from " + HexNumber(header.address, 4);
    default:
      return "packet of type " + HexNumber(header.packettype, 2) + ", address " +
             HexNumber(header.address, 4);
  }
}

std::string DataPacket(const std::string& head, const PacketHeader& header,
                       std::span<const std::uint8_t> payload) {
  const std::optional<DataPayload> data = DecodeDataPayload(payload);
  if (!data) return head + ": " + DataLengthProblem(header.len);
  if (!data->hasMote) return head + ": no readings";
  std::string text = head + ": mote " + std::to_string(data->moteid);
  if (data->readings.empty()) return text + ", no readings";
  for (const Reading& reading : data->readings) {
    text += ", channel " + std::to_string(reading.channel) + " = " + std::to_string(reading.value);
  }
  return text;
}

std::string DescribePacket(const StreamUnit& unit) {
  const std::span<const std::uint8_t> bytes = UnitBytes(unit);
  if (bytes.size() < HeaderSize) {
    return "packet cut off after " + std::to_string(bytes.size()) + " of " +
           std::to_string(HeaderSize) + " header bytes: " + HexPairs(bytes);
  }
  const PacketHeader header = DecodeHeader(bytes);
  const std::string head = PacketHead(header);
  const std::size_t arrived = bytes.size() - HeaderSize;
  if (unit.cutOff) {
    return head + " cut off after " + std::to_string(arrived) + " of " +
           Count(header.len, "data byte");
  }
  if (header.packettype == DataPacketType) {
    return DataPacket(head, header, bytes.subspan(HeaderSize));
  }
  if (header.packettype == QueryPacketType && header.len == 0) return head;
  return head + ", " + Count(header.len, "data byte");
}

}  // namespace

std::string DescribeUnit(const StreamUnit& unit) {
  switch (unit.kind) {
    case UnitKind::Acknowledgement:
      return "acknowledgement " + HexNumber(unit.size > 0 ? unit.bytes[0] : QueryAckByte, 2);
    case UnitKind::FramedPacket:
      return DescribePacket(unit);
    case UnitKind::Outside: {
      const std::uint64_t count = unit.end - unit.begin;
      const std::string bytes = HexPairs(UnitBytes(unit));
      if (count > unit.size) {
        return Count(count, "byte") + " outside any packet, the first " +
               std::to_string(unit.size) + ": " + bytes;
      }
      return Count(count, "byte") + " outside any packet: " + bytes;
    }
  }
  return "";
}
