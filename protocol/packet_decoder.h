// The packet decoder: takes a packet's bytes as they come, field by field, and says how many it
// wants next: 1 (the start byte), then 2 (the address), 1 (the type), 1 (the length), then `len`
// (the payload). It reads nothing itself. Two loops sit on top of it:
//
//   - a pull loop (PullField below) asks a source for exactly the bytes wanted, one request per
//     field in that order: the simulator's reads, each a wait for the line;
//   - a push loop hands it whatever arrived (TakeBytes takes what it wants of a chunk and says
//     how much): a relayed stream, followed chunk by chunk (see stream_decoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/packet.h"

struct PacketDecoder {
  // The packet so far: the bytes taken, in order. Whole once it holds its header and `len`
  // payload bytes; the next byte taken then starts a new packet.
  Packet packet;
};

enum class DecodeProgress : std::uint8_t {
  Partial,       // taken; the current packet wants more
  NotStartByte,  // the one byte taken was not the start byte: no packet begun, none in progress
  HeaderWhole,   // the header is whole and its `len` payload bytes are wanted (at least one)
  PacketWhole,   // the packet is whole, in `packet` until the next byte is taken
};

// What the decoder waits for: the rest of the current field, or 1 (a start byte) at the start
// and after a whole packet. Never 0.
std::size_t BytesWanted(const PacketDecoder& decoder);

// True once the header is whole (and the packet still is not, or has just become so); true
// once the packet is.
inline bool HeaderTaken(const PacketDecoder& decoder) {
  return decoder.packet.size() >= HeaderSize;
}
inline bool PacketTaken(const PacketDecoder& decoder) {
  return HeaderTaken(decoder) && decoder.packet.size() == HeaderSize + decoder.packet[4];
}

// Takes up to BytesWanted() bytes from the front of `bytes` (fewer when fewer are given: the
// field is then taken in parts); `taken` says how many. `bytes` is not empty.
DecodeProgress TakeBytes(PacketDecoder& decoder, std::span<const std::uint8_t> bytes,
                         std::size_t& taken);

// What a pull from a source came to: the decoder's progress with the bytes that arrived, and the
// source's result (0 when every byte wanted arrived; else its error code, a time-out among them,
// with `got` bytes short of the field).
struct PullResult {
  DecodeProgress progress = DecodeProgress::Partial;
  std::int32_t result = 0;
  std::size_t got = 0;
};

// Asks `source` for the BytesWanted() bytes, in one request, and takes what arrived. A source
// is called as `std::int32_t source(std::uint8_t* into, std::size_t count, std::size_t& got)`:
// it reads up to `count` bytes, says how many arrived, and returns 0 when all of them did. A
// source that fails or times out leaves the decoder with only the bytes that did arrive: it
// wants the rest of the field still, and nothing is made up.
template <typename Source>
PullResult PullField(PacketDecoder& decoder, Source&& source) {
  std::uint8_t bytes[255];
  const std::size_t wanted = BytesWanted(decoder);
  PullResult pulled;
  pulled.result = source(bytes, wanted, pulled.got);
  if (pulled.got > wanted) pulled.got = wanted;
  for (std::size_t at = 0; at < pulled.got;) {
    std::size_t taken = 0;
    pulled.progress = TakeBytes(decoder, std::span(bytes + at, pulled.got - at), taken);
    at += taken;
  }
  return pulled;
}
