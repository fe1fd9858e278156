#include "serial/reapply.h"

#include "serial/port_backend.h"

Applied Reapply(PortBackend& backend, const LineSettings& wanted) {
  SettingsMemory& memory = MemoryOf(backend);
  PlatformSettings now;
  if (const std::int32_t code = ReadSettings(backend, now); code != 0) {
    return {code, EveryPartAsked(wanted)};
  }
  const SettingsDifference difference = Compare(wanted, now);
  if (!difference.Any()) return {};
  PlatformSettings next;
  if (!Derive(wanted, memory.original, next)) {
    return {PlatformCodes().refused, EveryPartAsked(wanted)};
  }
  if (memory.refusing && SameSettings(next, memory.refusedGiven) &&
      SameSettings(now, memory.refusedReadBack)) {
    return {0, difference};
  }
  if (const std::int32_t code = WriteSettings(backend, wanted, now, next); code != 0) {
    return {code, EveryPartAsked(wanted)};
  }
  // A driver can report success and keep some of its old values (tcsetattr succeeds when any
  // one change took): what counts is what it reads back as.
  if (const std::int32_t code = ReadSettings(backend, now); code != 0) {
    return {code, EveryPartAsked(wanted)};
  }
  const Applied applied{0, Compare(wanted, now)};
  memory.refusing = applied.refused.Any();
  memory.refusedGiven = next;
  memory.refusedReadBack = now;
  return applied;
}
