// Reapply's decision over any line whose settings can be read and written: the backends give it
// their primitives (reapply.cpp), and a test gives it a line of plain records.
#pragma once

#include <cstdint>

#include "serial/line_settings.h"
#include "serial/platform_settings.h"
#include "serial/port_backend.h"
#include "serial/reapply.h"

// `line` has Read(PlatformSettings& now) and Write(now, next), each 0 or the error.
template <class Line>
Applied ReapplyOver(Line& line, SettingsMemory& memory, const LineSettings& wanted) {
  PlatformSettings now;
  if (const std::int32_t code = line.Read(now); code != 0) return {code, EveryPartAsked(wanted)};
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
  if (const std::int32_t code = line.Write(now, next); code != 0) {
    return {code, EveryPartAsked(wanted)};
  }
  // A driver can report success and keep some of its old values (tcsetattr succeeds when any
  // one change took): what counts is what it reads back as.
  if (const std::int32_t code = line.Read(now); code != 0) return {code, EveryPartAsked(wanted)};
  const Applied applied{0, Compare(wanted, now)};
  memory.refusing = applied.refused.Any();
  memory.refusedGiven = next;
  memory.refusedReadBack = now;
  return applied;
}

// A backend's primitives (reapply.h) as the line ReapplyOver works on.
struct BackendLine {
  PortBackend& backend;
  const LineSettings& wanted;

  std::int32_t Read(PlatformSettings& now) const { return ReadSettings(backend, now); }
  std::int32_t Write(const PlatformSettings& now, const PlatformSettings& next) const {
    return WriteSettings(backend, wanted, now, next);
  }
};

// A read that gives the line read settings of its own for its length (a Windows timed read's
// time-outs), `before` being what the line had when it began. They are put back before the
// line is looked at: left in place they would read back as a line changed behind our back, and
// a line that refuses part of its settings would be given all of them again after every such
// read. `line` also has PutBackReads(before), 0 or the error.
template <class Line, class Read>
auto ReadUnderOwnSettings(Line& line, SettingsMemory& memory, const LineSettings& wanted,
                          const PlatformSettings& before, Read read) {
  auto result = read();
  // One that cannot be put back is given the port's own by Reapply, as a changed line is.
  line.PutBackReads(before);
  ReapplyOver(line, memory, wanted);
  return result;
}
