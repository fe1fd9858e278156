// The port's backend over the Win32 communications functions. Every code returned is the
// GetLastError() of the call that failed, captured before cleanup can overwrite it.
#include <algorithm>
#include <string>
#include <thread>

#include "serial/platform_settings.h"
#include "serial/port_backend.h"
#include "serial/reapply.h"
#include "serial/reapply_over.h"

struct PortBackend {
  HANDLE handle = INVALID_HANDLE_VALUE;
  SettingsMemory settings;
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
std::int32_t OpenPort(PortBackend& backend, const std::string& path, const LineSettings& wanted) {
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  // Only a communications device has a comm state; anything else is refused here.
  SettingsMemory& memory = backend.settings;
  if (const std::int32_t code = ReadBack(handle, memory.original); code != 0) {
    ::CloseHandle(handle);
    return code;
  }
  memory.restoreOriginal = true;
  memory.refusing = false;
  backend.handle = handle;
  // A port that will not take its settings is still used: the steps that follow report it.
  Reapply(backend, wanted);
  return 0;
}

// Windows names a port by its number alone: no links, no owners to look at, and a number that
// stays the port's own. What the name stands for is known only by opening it.
DeviceSnapshot PortSnapshot() {
  DeviceSnapshot seen;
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

std::int32_t OpenByName(PortBackend& backend, const std::string& path, DeviceSnapshot& seen) {
  seen = PortSnapshot();
  return OpenPort(backend, path, LineSettings{});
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
  backend.settings = SettingsMemory{};
}

std::int32_t RestoreOriginal(const PortBackend& backend) {
  if (backend.handle == INVALID_HANDLE_VALUE || !backend.settings.restoreOriginal) return 0;
  DCB dcb = backend.settings.original.dcb;
  COMMTIMEOUTS timeouts = backend.settings.original.timeouts;
  if (!::SetCommState(backend.handle, &dcb) || !::SetCommTimeouts(backend.handle, &timeouts)) {
    return LastError();
  }
  return 0;
}

SettingsMemory& MemoryOf(PortBackend& backend) {
  return backend.settings;
}

std::int32_t ReadSettings(const PortBackend& backend, PlatformSettings& now) {
  return ReadBack(backend.handle, now);
}

std::int32_t WriteSettings(PortBackend& backend, const LineSettings& wanted,
                           const PlatformSettings& now, const PlatformSettings& next) {
  // Each of the two only where it differs: a timed read's own time-outs are replaced after
  // every such read, and setting the comm state then would touch the line for nothing.
  PlatformSettings timedOnly = now;
  timedOnly.timeouts = next.timeouts;
  const bool stateDiffers = Compare(wanted, timedOnly).Any();
  DCB dcb = next.dcb;
  COMMTIMEOUTS timeouts = next.timeouts;
  if ((stateDiffers && !::SetCommState(backend.handle, &dcb)) ||
      !::SetCommTimeouts(backend.handle, &timeouts)) {
    return LastError();
  }
  return 0;
}

namespace {

// The port's primitives, with the time-outs a timed read takes for itself put back on their
// own: the comm state is not touched for them.
struct WindowsLine : BackendLine {
  std::int32_t PutBackReads(const PlatformSettings& before) const {
    COMMTIMEOUTS timeouts = before.timeouts;
    return ::SetCommTimeouts(backend.handle, &timeouts) ? 0 : LastError();
  }
};

Transfer TimedRead(PortBackend& backend, const LineSettings& wanted, unsigned char* data,
                   DWORD chunk, const TimeLimit& limit) {
  // Only the time-outs are the read's to change, and only they are put back.
  PlatformSettings before;
  if (!::GetCommTimeouts(backend.handle, &before.timeouts)) return FailedWith(LastError());
  COMMTIMEOUTS timeouts = TimeoutsFor(limit.MillisecondsLeft());
  if (!::SetCommTimeouts(backend.handle, &timeouts)) return FailedWith(LastError());
  WindowsLine line{{backend, wanted}};
  return ReadUnderOwnSettings(line, backend.settings, wanted, before, [&] {
    DWORD got = 0;
    if (!::ReadFile(backend.handle, data, chunk, &got, nullptr)) return FailedWith(LastError());
    if (got > 0) return Transfer{got, Outcome::Moved, 0};
    return limit.Expired() ? Transfer{0, Outcome::TimedOut, ERROR_TIMEOUT} : Transfer{};
  });
}

}  // namespace

Transfer ReadSome(PortBackend& backend, const LineSettings& wanted, unsigned char* data,
                  std::size_t length, const TimeLimit& limit) {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 0x10000000));
  DWORD got = 0;
  if (!limit.infinite) return TimedRead(backend, wanted, data, chunk, limit);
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

ReconnectOps ReconnectOpsFor(PortBackend& backend, const std::string& name,
                             const LineSettings& wanted) {
  return {
      .probe = [] { return PortSnapshot(); },
      .open = [&backend, &wanted,
               name](const DeviceSnapshot&) { return OpenPort(backend, name, wanted); },
      .reapply =
          [&backend, &wanted] {
            return Refusals(Reapply(backend, wanted), wanted, PlatformCodes().refused);
          },
      .waitForChange =
          [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); },
  };
}
