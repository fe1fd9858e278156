// The port's backend over the Win32 communications functions. Every code returned is the
// GetLastError() of the call that failed, captured before cleanup can overwrite it.
#include <algorithm>
#include <string>
#include <thread>

#include "serial/platform_settings.h"
#include "serial/port_backend.h"

struct PortBackend {
  HANDLE handle = INVALID_HANDLE_VALUE;
  // What the port had before it was ours: what its settings are derived from, and what it is
  // restored to when it is closed.
  PlatformSettings found;
  bool restoresFound = false;
  // What the port was last given and read back as, when it refused some of it.
  bool refusing = false;
  PlatformSettings refusedGiven;
  PlatformSettings refusedReadBack;
};

namespace {

std::int32_t LastError() {
  return static_cast<std::int32_t>(::GetLastError());
}

// ERROR_NO_SUCH_DEVICE, which MinGW-w64's headers lack.
constexpr std::int32_t kNoSuchDevice = 433;

// What a failed transfer says when the device has gone: a USB adapter pulled out, a virtual
// pair's driver unloaded, or (under Wine) the terminal behind the port hung up, which Wine
// reports as a device that is not ready. Windows has several words for it.
bool IsGone(std::int32_t code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case kNoSuchDevice:
    case ERROR_NOT_READY:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_HANDLE_EOF:
    case ERROR_BROKEN_PIPE:
      return true;
    default:
      return false;
  }
}

Transfer FailedWith(std::int32_t code) {
  return {0, IsGone(code) ? Outcome::HungUp : Outcome::Failed, code};
}

// A single total time-out for a read that must give up.
COMMTIMEOUTS TimeoutsFor(std::uint32_t milliseconds) {
  return COMMTIMEOUTS{0, 0, milliseconds == 0 ? 1 : milliseconds, 0, 0};
}

// The port's settings as the driver has them now: 0, or the error.
std::int32_t ReadBack(HANDLE handle, PlatformSettings& now) {
  now = PlatformSettings{};
  now.dcb.DCBlength = sizeof now.dcb;
  if (!::GetCommState(handle, &now.dcb) || !::GetCommTimeouts(handle, &now.timeouts)) {
    return LastError();
  }
  return 0;
}

// No sharing: while this process holds the port, every other open of it fails.
std::int32_t Take(PortBackend& backend, const std::string& path, const LineSettings& wanted) {
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  // Only a communications device has a comm state; anything else is refused here.
  if (const std::int32_t code = ReadBack(handle, backend.found); code != 0) {
    ::CloseHandle(handle);
    return code;
  }
  backend.restoresFound = true;
  backend.refusing = false;
  backend.handle = handle;
  // A port that will not take its settings is still used: the steps that follow report it.
  Reapply(backend, wanted);
  return 0;
}

// Windows names a port by its number alone: no links, no owners to look at, and a number that
// stays the port's own. What the name stands for is known only by opening it.
LineSighting PortSighting() {
  LineSighting seen;
  seen.present = true;
  return seen;
}

}  // namespace

void DeletePortBackend(PortBackend* backend) {
  if (backend->handle != INVALID_HANDLE_VALUE) ::CloseHandle(backend->handle);
  delete backend;
}

PortBackend* NewPortBackend() {
  return new PortBackend;
}

PortCodes PlatformCodes() {
  return {ERROR_INVALID_HANDLE, ERROR_ALREADY_INITIALIZED, ERROR_HANDLE_EOF,
          ERROR_INVALID_PARAMETER};
}

std::int32_t OpenByName(PortBackend& backend, const std::string& path, LineSighting& seen) {
  seen = PortSighting();
  return Take(backend, path, LineSettings{});
}

std::int32_t OpenPair(PortBackend&, std::string&) {
  // Windows has no built-in virtual null-modem; drivers such as com0com add named pairs.
  return ERROR_NOT_SUPPORTED;
}

std::int32_t ClosePort(PortBackend& backend) {
  const HANDLE handle = backend.handle;
  backend.handle = INVALID_HANDLE_VALUE;
  return ::CloseHandle(handle) ? 0 : LastError();
}

void CloseHungUp(PortBackend& backend) {
  ClosePort(backend);
}

void ForgetLine(PortBackend& backend) {
  backend.found = PlatformSettings{};
  backend.restoresFound = false;
  backend.refusing = false;
}

std::int32_t RestoreFound(const PortBackend& backend) {
  if (backend.handle == INVALID_HANDLE_VALUE || !backend.restoresFound) return 0;
  DCB dcb = backend.found.dcb;
  COMMTIMEOUTS timeouts = backend.found.timeouts;
  if (!::SetCommState(backend.handle, &dcb) || !::SetCommTimeouts(backend.handle, &timeouts)) {
    return LastError();
  }
  return 0;
}

Applied Reapply(PortBackend& backend, const LineSettings& wanted) {
  PlatformSettings now;
  if (const std::int32_t code = ReadBack(backend.handle, now); code != 0) {
    return {code, EveryPartAsked(wanted)};
  }
  const SettingsDifference difference = Compare(wanted, now);
  if (!difference.Any()) return {};
  PlatformSettings next;
  if (!Derive(wanted, backend.found, next)) {
    return {ERROR_INVALID_PARAMETER, EveryPartAsked(wanted)};
  }
  if (backend.refusing && SameSettings(next, backend.refusedGiven) &&
      SameSettings(now, backend.refusedReadBack)) {
    return {0, difference};
  }
  // Each of the two only where it differs: a timed read's own time-outs are replaced after
  // every such read, and setting the comm state then would touch the line for nothing.
  PlatformSettings timedOnly = now;
  timedOnly.timeouts = next.timeouts;
  const bool stateDiffers = Compare(wanted, timedOnly).Any();
  // SetCommState can succeed while a driver quietly keeps some old values: read them back.
  if ((stateDiffers && !::SetCommState(backend.handle, &next.dcb)) ||
      !::SetCommTimeouts(backend.handle, &next.timeouts)) {
    return {LastError(), EveryPartAsked(wanted)};
  }
  if (const std::int32_t code = ReadBack(backend.handle, now); code != 0) {
    return {code, EveryPartAsked(wanted)};
  }
  const Applied applied{0, Compare(wanted, now)};
  backend.refusing = applied.refused.Any();
  backend.refusedGiven = next;
  backend.refusedReadBack = now;
  return applied;
}

Transfer ReadSome(PortBackend& backend, const LineSettings& wanted, unsigned char* data,
                  std::size_t length, const TimeLimit& limit) {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 0x10000000));
  DWORD got = 0;
  if (!limit.infinite) {
    COMMTIMEOUTS timeouts = TimeoutsFor(limit.MillisecondsLeft());
    if (!::SetCommTimeouts(backend.handle, &timeouts)) return FailedWith(LastError());
    const bool read = ::ReadFile(backend.handle, data, chunk, &got, nullptr) != 0;
    const std::int32_t code = read ? 0 : LastError();
    // The port's own time-outs again, for the reads that may wait.
    Reapply(backend, wanted);
    if (!read) return FailedWith(code);
    if (got > 0) return {got, Outcome::Moved, 0};
    return limit.Expired() ? Transfer{0, Outcome::TimedOut, ERROR_TIMEOUT} : Transfer{};
  }
  // A read that may wait is made of slices (platform_settings.cpp). One that comes back empty
  // asks whether the port is still there: a driver need not fail a read when its device goes
  // (Wine leaves one on a hung-up terminal waiting for ever), but it does fail this. Settings
  // changed behind the port's back are reapplied between slices (the port is opened for this
  // process alone, so only a driver can have changed them).
  for (;;) {
    if (!::ReadFile(backend.handle, data, chunk, &got, nullptr)) return FailedWith(LastError());
    if (got > 0) return {got, Outcome::Moved, 0};
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(backend.handle, &errors, &status)) return FailedWith(ERROR_HANDLE_EOF);
    Reapply(backend, wanted);
  }
}

void AwaitInput(PortBackend&, std::chrono::milliseconds wait) {
  // No wait for input to be had on a handle without overlapped I/O: a short rest instead, so
  // that a port read empty again and again is never spun on.
  std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(10)));
}

Transfer WriteSome(PortBackend& backend, const LineSettings&, const unsigned char* data,
                   std::size_t length, std::chrono::milliseconds) {
  // The port is opened for this process alone: nobody can set flow control behind its back, and
  // a write waits for as long as it takes.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 0x10000000));
  DWORD put = 0;
  if (!::WriteFile(backend.handle, data, chunk, &put, nullptr)) return FailedWith(LastError());
  if (put == 0) return {0, Outcome::Failed, ERROR_WRITE_FAULT};
  return {put, Outcome::Moved, 0};
}

Transfer Drain(PortBackend& backend, const LineSettings&, std::chrono::milliseconds) {
  if (!::FlushFileBuffers(backend.handle)) return FailedWith(LastError());
  return {};
}

LineMechanism MechanismFor(PortBackend& backend, const std::string& name,
                           const LineSettings& wanted) {
  return {
      .look = [] { return PortSighting(); },
      .take = [&backend, &wanted,
               name](const LineSighting&) { return Take(backend, name, wanted); },
      .settle =
          [&backend, &wanted] {
            return Refusals(Reapply(backend, wanted), wanted, PlatformCodes().refused);
          },
      .rest = [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); },
  };
}
