// The line's settings as each platform holds them, and the two ways between them and what was
// asked for (line_settings.h): one derivation of the whole and one comparison with a read-back,
// both platforms side by side in platform_settings.cpp, so that where they differ shows in one
// place. The system calls that set and read them are each backend's.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <termios.h>
#endif

#include "serial/line_settings.h"

#ifdef _WIN32
struct PlatformSettings {
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
};
#else
struct PlatformSettings {
  termios terminal{};
  // A serial port has modem lines (DTR and RTS are driven, TIOCM_* bits); a pseudo-terminal
  // has none.
  bool hasModemLines = false;
  int modemLines = 0;
};
#endif

// What `wanted` comes to on this platform, whole: `original` (what the line had when it was
// taken) made raw, with every part asked for. False when a value asked for has no mapping here.
bool Derive(const LineSettings& wanted, const PlatformSettings& original,
            PlatformSettings& derived);

// Which parts of `wanted` the settings read back from a line do not hold. Only what a part sets
// is compared, and only what a driver can keep.
SettingsDifference Compare(const LineSettings& wanted, const PlatformSettings& readBack);

// Whether two platform settings are the same in every field a driver reads or keeps (never
// their bytes: padding, a termios' line discipline and its unused control characters are no
// setting, nor are the modem lines this end does not drive): a line that refused what it was
// given, and still has what it kept of it, is not asked again until either changes
// (same_settings.cpp).
bool SameSettings(const PlatformSettings& one, const PlatformSettings& other);
