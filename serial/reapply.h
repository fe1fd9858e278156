// The one way settings reach a line, the same on every platform: what the port remembers of its
// line's settings, and Reapply (port_backend.h), which decides whether to give the line its
// settings again and remembers what came of it. Each backend gives only the two primitives it
// stands on: write these settings, and read them back.
#pragma once

#include <cstdint>

#include "serial/line_settings.h"
#include "serial/platform_settings.h"

struct PortBackend;

// What the port remembers of its line's settings.
struct SettingsMemory {
  // What the line had when it was taken: what its settings are derived from, and what a line
  // opened by name is restored to when it is closed, so that a console port given by mistake,
  // or a terminal someone else uses, is not left raw. A pair of our own has none to restore.
  PlatformSettings original;
  bool restoreOriginal = false;
  // What the line was last given and read back as, when it refused some of it: it is not asked
  // again until what it would be given, or what it has, changes.
  bool refusing = false;
  PlatformSettings refusedGiven;
  PlatformSettings refusedReadBack;
};

// The memory each backend keeps in its PortBackend.
SettingsMemory& MemoryOf(PortBackend& backend);
// The line's settings as the driver has them now: 0, or the error.
std::int32_t ReadSettings(const PortBackend& backend, PlatformSettings& now);
// Gives the line `next`, derived whole from `wanted`, at once and without flushing (bytes
// already queued stay there to be read); `now` is what it has, so that a backend whose
// settings are set in parts may set only the parts that differ. 0, or the error. Success says
// only that the driver took the call: Reapply reads the settings back.
std::int32_t WriteSettings(PortBackend& backend, const LineSettings& wanted,
                           const PlatformSettings& now, const PlatformSettings& next);
