#include "protocol/stream_decoder.h"

#include <algorithm>
#include <cstring>

namespace {

void EndOutside(StreamDecoder& decoder, std::vector<StreamUnit>& units) {
  if (decoder.outsideCount == 0) return;
  decoder.outside.kind = UnitKind::Outside;
  decoder.outside.end = decoder.outside.begin + decoder.outsideCount;
  units.push_back(decoder.outside);
  decoder.outsideCount = 0;
}

void AddOutside(StreamDecoder& decoder, std::uint8_t byte) {
  if (decoder.outsideCount == 0) {
    decoder.outside.begin = decoder.offset;
    decoder.outside.size = 0;
  }
  if (decoder.outside.size < OutsideBytesKept) decoder.outside.bytes[decoder.outside.size++] = byte;
  ++decoder.outsideCount;
}

void EmitPacket(StreamDecoder& decoder, bool cutOff, std::vector<StreamUnit>& units) {
  StreamUnit& unit = units.emplace_back();
  unit.kind = UnitKind::Packet;
  unit.begin = decoder.packetBegin;
  unit.end = decoder.offset;
  unit.cutOff = cutOff;
  unit.size = static_cast<std::uint16_t>(decoder.packet.packet.size());
  std::memcpy(unit.bytes.data(), decoder.packet.packet.data(), unit.size);
}

bool PacketUnderWay(const StreamDecoder& decoder) {
  return !decoder.packet.packet.empty() && !PacketTaken(decoder.packet);
}

}  // namespace

void PushBytes(StreamDecoder& decoder, std::span<const std::uint8_t> bytes,
               std::vector<StreamUnit>& units) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (!PacketUnderWay(decoder)) {
      const std::uint8_t byte = bytes[at];
      if (byte != PacketStartByte && byte != QueryAckByte) {
        AddOutside(decoder, byte);
        ++decoder.offset;
        ++at;
        continue;
      }
      EndOutside(decoder, units);
      if (byte == QueryAckByte) {
        StreamUnit& unit = units.emplace_back();
        unit.kind = UnitKind::Acknowledgement;
        unit.begin = decoder.offset;
        unit.end = decoder.offset + 1;
        unit.size = 1;
        unit.bytes[0] = byte;
        ++decoder.offset;
        ++at;
        continue;
      }
      decoder.packetBegin = decoder.offset;
    }
    std::size_t taken = 0;
    const DecodeProgress progress = TakeBytes(decoder.packet, bytes.subspan(at), taken);
    at += taken;
    decoder.offset += taken;
    if (progress == DecodeProgress::PacketWhole) EmitPacket(decoder, false, units);
  }
}

void EndStream(StreamDecoder& decoder, std::vector<StreamUnit>& units) {
  EndOutside(decoder, units);
  if (PacketUnderWay(decoder)) EmitPacket(decoder, true, units);
  decoder.packet.packet.clear();
}
