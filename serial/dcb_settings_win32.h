// The line's settings on Windows: one mapping per setting onto the DCB and the comm time-outs,
// the one get-modify-set, and the settings kept for the line, which a line that comes back is
// given whole.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "serial/serial.h"

enum class SettingStep : std::uint8_t { Line, Handshake, ReadTimeouts };

struct KeptSettings {
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  bool asked[3] = {false, false, false};
};

// The port's own settings, as it had them before it was opened.
struct FoundSettings {
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  bool valid = false;
};

// How long one slice of a read that may wait lasts.
constexpr DWORD kReadSliceMs = 100;

// A read that may wait for ever is made of slices of kReadSliceMs: ReadFile returns with every
// byte asked for or at the slice's end with what has come, which the port keeps and reads on
// after. Between slices the port checks that its device is still there: a read waiting for ever
// on a device that has gone may never return. Writes wait for as long as they take.
COMMTIMEOUTS BlockingTimeouts();

// Starts the kept settings from the port's own, in binary mode with blocking reads, and gives
// the port that: 0, or the error.
std::int32_t TakeBinary(HANDLE handle, KeptSettings& kept);
// One step's change to the port's comm state (no handle: the line is away, so to the kept
// settings only), read back and kept: 0, ERROR_INVALID_PARAMETER when the port did not take
// it, or the error.
std::int32_t ApplyStep(HANDLE handle, KeptSettings& kept, SettingStep step,
                       const std::function<bool(DCB&)>& modify);
std::int32_t ApplyReadTimeoutStep(HANDLE handle, KeptSettings& kept, CSerial::ReadTimeout timeout);
// What the port has now; not `valid` when it has no comm state.
FoundSettings FindSettings(HANDLE handle);
// Gives the port what FindSettings found: 0, or the error.
std::int32_t GiveBack(HANDLE handle, const FoundSettings& found);
// Gives a port that came back every kept setting; the code of each step it refused.
std::vector<std::int32_t> ApplyKept(HANDLE handle, const KeptSettings& kept);

bool Store(CSerial::Baudrate baudrate, DCB& dcb);
bool Store(CSerial::DataBits dataBits, DCB& dcb);
bool Store(CSerial::Parity parity, DCB& dcb);
bool Store(CSerial::StopBits stopBits, DCB& dcb);
bool Store(CSerial::Handshake handshake, DCB& dcb);
bool Store(CSerial::ReadTimeout timeout, COMMTIMEOUTS& timeouts);
void MakeBinary(DCB& dcb);
