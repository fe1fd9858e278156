// What each platform's backend (serial_posix.cpp, serial_win32.cpp) gives the port: plain
// functions over its PortBackend. They report; serial.cpp and line_life.cpp decide.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "serial/line_life.h"
#include "serial/serial.h"
#include "serial/time_limit.h"

// The platform's codes for what the port itself refuses.
struct PortCodes {
  std::int32_t notOpen;  // an operation on a port that is not open
  std::int32_t busy;     // Open on a port that is open already
  std::int32_t hungUp;   // a transfer on a line that has hung up and is away
};
PortCodes PlatformCodes();

PortBackend* NewPortBackend();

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

// Opens `path` for this process alone and sets it raw; `seen` receives what it stood for.
std::int32_t OpenByName(PortBackend& backend, const std::string& path, LineSighting& seen);
std::int32_t OpenPair(PortBackend& backend, std::string& otherEnd);
// Lets the handle go; the settings kept for the line stay.
std::int32_t ReleaseHandle(PortBackend& backend);
// Lets the handle go after the line hung up, keeping what this platform needs to know the very
// device again if it is still there.
void LetGo(PortBackend& backend);
// Forgets the settings kept for the line, as for a port that has never been set up.
void ForgetSettings(PortBackend& backend);
// Gives a line opened by name the settings it had when it was opened (a pair of our own has
// none): 0, or the error. Only calls that are safe in a signal handler.
std::int32_t GiveBackFound(const PortBackend& backend);

// Each applies its setting to the open line and keeps it for the line; with no line open (the
// line is away), keeps it only.
std::int32_t ApplyLine(PortBackend& backend, CSerial::Baudrate baudrate, CSerial::DataBits dataBits,
                       CSerial::Parity parity, CSerial::StopBits stopBits);
std::int32_t ApplyHandshake(PortBackend& backend, CSerial::Handshake handshake);
std::int32_t ApplyReadTimeout(PortBackend& backend, CSerial::ReadTimeout timeout);

// Reads what has arrived, up to `length` bytes, waiting no longer than `limit`. A read that
// waits without limit looks at the line's settings every `lookEvery` while nothing arrives, and
// quietly gives back any that someone changed behind our back (a line made cooked would hold
// its bytes for ever).
Transfer ReadSome(PortBackend& backend, unsigned char* data, std::size_t length,
                  const TimeLimit& limit, std::chrono::milliseconds lookEvery);
// A live line that returned nothing: gives it its kept settings again, quietly, and waits at
// most `wait` for input, so that a line whose settings are held against us is never spun on.
void Resettle(PortBackend& backend, std::chrono::milliseconds wait);
Transfer WriteSome(PortBackend& backend, const unsigned char* data, std::size_t length);
// Waits until what was written is on the line.
Transfer Drain(PortBackend& backend);

// How this platform looks for `name` again, takes it and sets it up.
LineMechanism MechanismFor(PortBackend& backend, const std::string& name);
