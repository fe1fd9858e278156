// What each platform's backend (serial_posix.cpp, serial_win32.cpp) gives the port: plain
// functions over its PortBackend. They report; serial.cpp and line_life.cpp decide.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "serial/line_life.h"
#include "serial/line_settings.h"
#include "serial/time_limit.h"

// Each platform's own state of an open port: its handle, and what its line had when taken.
struct PortBackend;

// The platform's codes for what the port itself refuses.
struct PortCodes {
  std::int32_t notOpen;  // an operation on a port that is not open
  std::int32_t busy;     // Open on a port that is open already
  std::int32_t hungUp;   // a transfer on a line that has hung up and is away
  std::int32_t refused;  // a setting the line did not take
};
PortCodes PlatformCodes();

PortBackend* NewPortBackend();
void DeletePortBackend(PortBackend* backend);

// How one call to the driver went.
enum class Outcome : std::uint8_t {
  Moved,     // `count` bytes moved (a timed read may move none and still have time left)
  Nothing,   // a read that may wait returned no byte on a line that is still there
  HungUp,    // the far end has gone
  TimedOut,  // a timed read's time is up
  Failed,    // any other error
};
struct Transfer {
  std::size_t count = 0;
  Outcome outcome = Outcome::Moved;
  std::int32_t code = 0;
};

// Opens `path` for this process alone and makes it raw; `seen` receives what it stood for.
std::int32_t OpenByName(PortBackend& backend, const std::string& path, DeviceSnapshot& seen);
std::int32_t OpenPair(PortBackend& backend, std::string& otherEnd);
// Closes the handle.
std::int32_t ClosePort(PortBackend& backend);
// Closes the handle of a line that hung up, keeping what this platform needs to know the very
// device again if it is still there.
void CloseHungUp(PortBackend& backend);
// Forgets the line last taken, as for a port that has never been opened.
void ForgetLine(PortBackend& backend);
// Restores a line opened by name to its original settings, those it had when it was taken (a
// pair of our own had none): 0, or the error. Only calls that are safe in a signal handler.
std::int32_t RestoreOriginal(const PortBackend& backend);

// Gives the open line `wanted`, derived whole, unless it holds it already; a line that refused
// what it was last given, and has not changed since, is not asked again. The one way settings
// reach a line: at each step of setting it up, whenever it is found changed behind our back,
// and when it comes back. The same on every platform (reapply.cpp), over each backend's
// primitives (reapply.h).
Applied Reapply(PortBackend& backend, const LineSettings& wanted);

// Reads what has arrived, up to `length` bytes, waiting no longer than `limit`. `wanted` is
// reapplied wherever the settings may have changed unseen: bytes read under someone else's
// settings may be cooked (a canonical line takes a NUL for its end and drops it). Bytes already
// waiting are read at once; a read that finds nothing, and one after a wait, looks first. A
// wait without limit waits on the line alone and costs nothing while nothing arrives.
Transfer ReadSome(PortBackend& backend, const LineSettings& wanted, unsigned char* data,
                  std::size_t length, const TimeLimit& limit);
// A live line that returned nothing: waits at most `wait` for input, so that a line whose
// settings are held against us is never spun on.
void AwaitInput(PortBackend& backend, std::chrono::milliseconds wait);
// Writes what the driver takes. While it cannot take any, the line's settings are looked at
// every `lookEvery` and reapplied: output stopped by flow control someone else set (IXON and
// an XOFF from the host) would otherwise wait for ever.
Transfer WriteSome(PortBackend& backend, const LineSettings& wanted, const unsigned char* data,
                   std::size_t length, std::chrono::milliseconds lookEvery);
// Waits until what was written is on the line, looking at the settings as WriteSome does.
Transfer Drain(PortBackend& backend, const LineSettings& wanted,
               std::chrono::milliseconds lookEvery);

// How this platform probes for `name` again, opens it and gives it `wanted`.
ReconnectOps ReconnectOpsFor(PortBackend& backend, const std::string& name,
                             const LineSettings& wanted);
