#include "protocol/packet_decoder.h"

#include <algorithm>

namespace {

// Where the address ends, counted from the packet's start.
constexpr std::size_t kAddressEnd = 3;

}  // namespace

std::size_t BytesWanted(const PacketDecoder& decoder) {
  const std::size_t have = decoder.packet.size();
  if (have == 0 || PacketTaken(decoder)) return 1;
  if (have < kAddressEnd) return kAddressEnd - have;
  if (have < HeaderSize) return 1;  // the type, then the length
  return HeaderSize + decoder.packet[4] - have;
}

DecodeProgress TakeBytes(PacketDecoder& decoder, std::span<const std::uint8_t> bytes,
                         std::size_t& taken) {
  if (PacketTaken(decoder)) decoder.packet.clear();
  if (decoder.packet.empty()) {
    taken = 1;
    if (bytes[0] != PacketStartByte) return DecodeProgress::NotStartByte;
    // Room for the longest packet at once: a packet costs one allocation however it arrives.
    decoder.packet.reserve(HeaderSize + 255);
    decoder.packet.push_back(bytes[0]);
    return DecodeProgress::Partial;
  }
  taken = std::min(BytesWanted(decoder), bytes.size());
  const bool headerBefore = HeaderTaken(decoder);
  decoder.packet.insert(decoder.packet.end(), bytes.begin(),
                        bytes.begin() + static_cast<std::ptrdiff_t>(taken));
  if (PacketTaken(decoder)) return DecodeProgress::PacketWhole;
  if (!headerBefore && HeaderTaken(decoder)) return DecodeProgress::HeaderWhole;
  return DecodeProgress::Partial;
}
