// A direction's fault state as --fault and --seed start it: the faults it is given, and its
// generators seeded as the rule in fault_plan.h says.
#include <cstdint>
#include <vector>

#include "tools/gatewaysim-run/line/fault_plan.h"

FaultDirection StartFaultDirection(const std::vector<Fault>& faults, std::uint64_t seed, int from) {
  FaultDirection direction;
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
        given.hangupAt = fault.count;
        given.hangupMs = fault.leastMs;
        break;
    }
  }
  return direction;
}
