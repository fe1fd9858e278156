#include "protocol/stream_decoder.h"

#include <algorithm>
#include <cstring>

namespace {

// Resetting the count is enough: AddOutside sets begin and size again when the next run starts.
void EndOutside(StreamDecoder& decoder, std::vector<StreamUnit>& units) {
  if (decoder.outsideCount == 0) return;
  decoder.outside.kind = UnitKind::Outside;
  decoder.outside.end = decoder.outside.begin + decoder.outsideCount;
  units.push_back(decoder.outside);
  decoder.outsideCount = 0;
}

// Bytes outside any packet: the run under way grows by them.
void AddOutside(StreamDecoder& decoder, std::span<const std::uint8_t> bytes) {
  StreamUnit& run = decoder.outside;
  if (decoder.outsideCount == 0) {
    run.begin = decoder.offset;
    run.size = 0;
  }
  // Past the cap bytes are counted but not kept: a run of 60 given 10 more keeps 4, for a size of
  // 64 and a count of 70.
  const std::size_t kept = std::min(bytes.size(), OutsideBytesKept - run.size);
  std::memcpy(run.bytes.data() + run.size, bytes.data(), kept);
  run.size = static_cast<std::uint16_t>(run.size + kept);
  decoder.outsideCount += bytes.size();
  decoder.offset += bytes.size();
}

bool StartsAUnit(std::uint8_t byte) {
  return byte == PacketStartByte || byte == QueryAckByte;
}

void EmitPacket(StreamDecoder& decoder, bool cutOff, std::vector<StreamUnit>& units) {
  StreamUnit& unit = units.emplace_back();
  unit.kind = UnitKind::FramedPacket;
  unit.begin = decoder.packetBegin;
  unit.end = decoder.offset;
  unit.cutOff = cutOff;
  unit.size = static_cast<std::uint16_t>(decoder.packet.packet.size());
  std::memcpy(unit.bytes.data(), decoder.packet.packet.data(), unit.size);
}

// A whole packet stays in the decoder until the next byte is taken, so a non-empty one may already
// be finished.
bool PacketUnderWay(const StreamDecoder& decoder) {
  return !decoder.packet.packet.empty() && !PacketTaken(decoder.packet);
}

}  // namespace

void PushBytes(StreamDecoder& decoder, std::span<const std::uint8_t> bytes,
               std::vector<StreamUnit>& units) {
  for (std::size_t at = 0; at < bytes.size();) {
    // Inside a packet the start and acknowledgement values are plain data, so units are looked for
    // only between packets.
    if (!PacketUnderWay(decoder)) {
      std::size_t next = at;
      while (next < bytes.size() && !StartsAUnit(bytes[next])) ++next;
      if (next > at) {
        AddOutside(decoder, bytes.subspan(at, next - at));
        at = next;
        continue;
      }
      const std::uint8_t byte = bytes[at];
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
    // Takes no more than the current field, so one packet needs several turns of the loop.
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
