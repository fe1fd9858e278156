#include "tools/gatewaysim-run/records/event_record.h"

#include <optional>

#include "plumbing/json_text.h"
#include "protocol/data_payload.h"
#include "protocol/packet.h"

namespace {

void AppendHead(std::int64_t micros, const char* kind, std::string& out) {
  out += "{\"t\":" + std::to_string(micros) + ",\"kind\":\"" + kind + "\"";
}

void AppendDirection(Direction direction, std::string& out) {
  out += ",\"dir\":\"";
  out += DirectionMark(direction);
  out += '"';
}

void AppendNumber(const char* key, long long value, std::string& out) {
  out += ",\"";
  out += key;
  out += "\":" + std::to_string(value);
}

void AppendCut(std::size_t after, std::size_t of, std::string& out) {
  out += ",\"cut\":{\"after\":" + std::to_string(after) + ",\"of\":" + std::to_string(of) + "}";
}

// As gatewaypeer --json writes them.
void AppendReadings(const DataPayload& data, std::string& out) {
  out += data.hasMote ? ",\"moteid\":" + std::to_string(data.moteid) : ",\"moteid\":null";
  out += ",\"readings\":" + JsonReadings(data.readings);
}

const char* PacketKind(const StreamUnit& unit) {
  if (unit.size < HeaderSize) return "packet";
  switch (unit.bytes[3]) {
    case QueryPacketType:
      return "query";
    case DataPacketType:
      return "data";
    default:
      return "packet";
  }
}

void AppendPacket(const StreamUnit& unit, std::string& out) {
  const std::span<const std::uint8_t> bytes = UnitBytes(unit);
  if (bytes.size() < HeaderSize) {
    out += ",\"address\":null";
    AppendCut(bytes.size(), HeaderSize, out);
    return;
  }
  const PacketHeader header = DecodeHeader(bytes);
  AppendNumber("address", header.address, out);
  if (header.packettype != QueryPacketType && header.packettype != DataPacketType) {
    AppendNumber("type", header.packettype, out);
  }
  if (unit.cutOff) {
    AppendCut(bytes.size() - HeaderSize, header.len, out);
    return;
  }
  if (header.packettype != DataPacketType) return;
  const std::optional<DataPayload> data = DecodeDataPayload(bytes.subspan(HeaderSize));
  if (data) {
    AppendReadings(*data, out);
    return;
  }
  out += ",\"moteid\":null,\"readings\":[],\"error\":" + JsonString(DataLengthProblem(header.len));
}

}  // namespace

void AppendEventStart(std::int64_t originWallMicros, std::string& out) {
  AppendHead(0, "start", out);
  AppendNumber("version", 1, out);
  AppendNumber("wall_us", originWallMicros, out);
  out += "}\n";
}

void AppendEventUnit(const RecordedUnit& recorded, std::string& out) {
  const StreamUnit& unit = *recorded.unit;
  const char* kind = unit.kind == UnitKind::Acknowledgement ? "ack"
                     : unit.kind == UnitKind::Outside       ? "outside"
                                                            : PacketKind(unit);
  AppendHead(recorded.micros, kind, out);
  AppendDirection(recorded.direction, out);
  AppendNumber("at", static_cast<long long>(recorded.delivered), out);
  out += ",\"raw\":\"";
  AppendHex(UnitBytes(unit), kHexPairs, out);
  out += '"';
  if (unit.kind == UnitKind::Outside) {
    AppendNumber("size", static_cast<long long>(unit.end - unit.begin), out);
  } else if (unit.kind == UnitKind::FramedPacket) {
    AppendPacket(unit, out);
  }
  out += "}\n";
}

void AppendEventNote(std::int64_t micros, const LineNote& note, std::string& out) {
  const bool ofTheLine = OfTheLine(note.kind);
  // The host's settings are no fault: they are the cause a failing test's report must show.
  const bool settings = note.kind == NoteKind::kSettings;
  AppendHead(micros, ofTheLine || settings ? NoteName(note.kind) : "fault", out);
  AppendDirection(note.direction, out);
  if (!ofTheLine && !settings) out += std::string(",\"fault\":\"") + NoteName(note.kind) + "\"";
  if (note.kind != NoteKind::kExclusiveCleared) {
    AppendNumber("byte", static_cast<long long>(note.sent), out);
  }
  switch (note.kind) {
    case NoteKind::kNoise:
      AppendNumber("inserted", note.first, out);
      break;
    case NoteKind::kDrop:
      AppendNumber("lost", note.first, out);
      break;
    case NoteKind::kFlip:
      AppendNumber("from", note.first, out);
      AppendNumber("to", note.second, out);
      break;
    case NoteKind::kDelay:
    case NoteKind::kStall:
      AppendNumber("ms", note.first, out);
      break;
    case NoteKind::kHangup:
      out += note.first < 0 ? ",\"ms\":null" : ",\"ms\":" + std::to_string(note.first);
      AppendNumber("unread", note.second, out);
      break;
    case NoteKind::kSettings:
      AppendNumber("speed", PackedSpeed(note.first), out);
      AppendNumber("stop_bits", PackedStopBits(note.first), out);
      out += PackedRtsCts(note.first) ? ",\"rtscts\":true" : ",\"rtscts\":false";
      AppendNumber("gateway_speed", PackedSpeed(note.second), out);
      break;
    case NoteKind::kGarble:
      AppendNumber("sent_at", note.first, out);
      AppendNumber("read_at", note.second, out);
      break;
    case NoteKind::kSplit:
    case NoteKind::kBack:
    case NoteKind::kExclusiveCleared:
      break;
  }
  out += ",\"text\":" + JsonString(NoteText(note)) + "}\n";
}

void AppendEventDropped(std::int64_t micros, const RecordDrops& drops, std::string& out) {
  AppendHead(micros, "dropped", out);
  AppendNumber("bytes", static_cast<long long>(drops.bytes), out);
  AppendNumber("units", static_cast<long long>(drops.units), out);
  out += ",\"text\":" +
         JsonString(std::to_string(drops.bytes) + " bytes in " + std::to_string(drops.units) +
                    " units not recorded: the record's reader fell behind") +
         "}\n";
}

void AppendEventLost(std::int64_t micros, Direction direction, std::uint64_t bytes,
                     std::string& out) {
  AppendHead(micros, "dropped", out);
  AppendDirection(direction, out);
  AppendNumber("bytes", static_cast<long long>(bytes), out);
  AppendNumber("units", 0, out);
  out += ",\"text\":" +
         JsonString(std::to_string(bytes) + " bytes not recorded: the recorder fell behind") +
         "}\n";
}
