#include "tools/gatewaysim-run/fault_layer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Between the pieces of a split: long enough that a host reading the line sees them apart.
constexpr std::chrono::milliseconds kSplitGap{2};

std::uint64_t Draw(std::uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool Hits(std::uint64_t& state, double chance) {
  return static_cast<double>(Draw(state) >> 11) * 0x1.0p-53 < chance;
}

void Note(const FaultLayer& layer, int from, const char* format, unsigned long long at,
          unsigned long long first = 0, unsigned long long second = 0) {
  if (layer.wire == nullptr) return;
  char text[96];
  const int length =
      std::snprintf(text, sizeof text, format, from == 0 ? '<' : '>', at, first, second);
  if (length > 0) NoteWireFault(*layer.wire, std::string(text, static_cast<std::size_t>(length)));
}

// Delivers what the chunk has become so far, cut where split says, each piece held as delay
// says.
bool Deliver(FaultLayer& layer, int from, const RelayPass& pass) {
  FaultDirection& direction = layer.directions[from];
  const DirectionFaults& faults = direction.faults;
  const std::size_t size = direction.out.size();
  for (std::size_t at = 0; at < size;) {
    std::size_t piece = size - at;
    if (faults.split > 0) {
      const std::size_t into = direction.delivered % faults.split;
      if (direction.delivered > 0 && into == 0) {
        Note(layer, from, "%c split at byte %llu", direction.sentAt[at]);
        if (!RelayPause(pass, kSplitGap)) return false;
      }
      piece = std::min(piece, faults.split - into);
    }
    if (faults.delayLeastMs >= 0) {
      const auto span = static_cast<std::uint64_t>(faults.delayMostMs - faults.delayLeastMs) + 1;
      const long ms = faults.delayLeastMs + static_cast<long>(Draw(direction.delayDraws) % span);
      Note(layer, from, "%c delay at byte %llu: %llu ms", direction.sentAt[at],
           static_cast<unsigned long long>(ms));
      if (!RelayPause(pass, std::chrono::milliseconds(ms))) return false;
    }
    if (layer.wire != nullptr) NoteWireChunk(*layer.wire, from == 1, &direction.out[at], piece);
    if (!RelayWrite(pass, &direction.out[at], piece)) return false;
    direction.delivered += piece;
    at += piece;
  }
  direction.out.clear();
  direction.sentAt.clear();
  return true;
}

}  // namespace

void SetUpFaultLayer(FaultLayer& layer, const std::vector<Fault>& faults, std::uint64_t seed,
                     WireLog* wire) {
  layer.wire = wire;
  for (int from = 0; from < 2; ++from) {
    FaultDirection& direction = layer.directions[from];
    direction.byteDraws = seed ^ (static_cast<std::uint64_t>(from) * 0xd1b54a32d192ed03ULL);
    direction.delayDraws = seed ^ (static_cast<std::uint64_t>(from + 2) * 0xd1b54a32d192ed03ULL);
    DirectionFaults& given = direction.faults;
    for (const Fault& fault : faults) {
      if (!fault.directions[from]) continue;
      switch (fault.kind) {
        case FaultKind::kDrop:
          given.drop = fault.chance;
          break;
        case FaultKind::kFlip:
          given.flip = fault.chance;
          break;
        case FaultKind::kNoise:
          given.noise = fault.chance;
          break;
        case FaultKind::kSplit:
          given.split = static_cast<std::size_t>(fault.count);
          break;
        case FaultKind::kDelay:
          given.delayLeastMs = fault.leastMs;
          given.delayMostMs = fault.mostMs;
          break;
        case FaultKind::kStall:
          given.stallAt = fault.count;
          given.stallMs = fault.leastMs;
          break;
        case FaultKind::kHangup:
          break;
      }
    }
  }
}

bool PassWithFaults(FaultLayer& layer, int from, const unsigned char* data, std::size_t size,
                    const RelayPass& pass) {
  FaultDirection& direction = layer.directions[from];
  const DirectionFaults& faults = direction.faults;
  for (std::size_t i = 0; i < size; ++i, ++direction.bytes) {
    const std::uint64_t at = direction.bytes;
    if (faults.stallAt >= 0 && at == static_cast<std::uint64_t>(faults.stallAt)) {
      if (!Deliver(layer, from, pass)) return false;
      Note(layer, from, "%c stall at byte %llu: %llu ms", at,
           static_cast<unsigned long long>(faults.stallMs));
      if (!RelayPause(pass, std::chrono::milliseconds(faults.stallMs))) return false;
    }
    if (faults.noise > 0 && Hits(direction.byteDraws, faults.noise)) {
      const auto inserted = static_cast<unsigned char>(Draw(direction.byteDraws) & 0xFF);
      Note(layer, from, "%c noise at byte %llu: %02llx", at, inserted);
      direction.out.push_back(inserted);
      direction.sentAt.push_back(at);
    }
    if (faults.drop > 0 && Hits(direction.byteDraws, faults.drop)) {
      Note(layer, from, "%c drop at byte %llu: %02llx", at, data[i]);
      continue;
    }
    unsigned char byte = data[i];
    if (faults.flip > 0 && Hits(direction.byteDraws, faults.flip)) {
      byte = static_cast<unsigned char>(byte ^ (1U << (Draw(direction.byteDraws) % 8)));
      Note(layer, from, "%c flip at byte %llu: %02llx -> %02llx", at, data[i], byte);
    }
    direction.out.push_back(byte);
    direction.sentAt.push_back(at);
  }
  return Deliver(layer, from, pass);
}
