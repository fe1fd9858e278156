// The port's backend over the Win32 communications functions. Every code returned is the
// GetLastError() of the call that failed, captured before cleanup can overwrite it.
#include <algorithm>
#include <string>
#include <thread>

#include "serial/dcb_settings_win32.h"
#include "serial/port_backend.h"

struct PortBackend {
  HANDLE handle = INVALID_HANDLE_VALUE;
  KeptSettings kept;
  // What the port had before it was ours, which it is given back when it is let go of.
  FoundSettings found;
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

// No sharing: while this process holds the port, every other open of it fails.
std::int32_t Take(PortBackend& backend, const std::string& path) {
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  backend.found = FindSettings(handle);
  if (const std::int32_t code = TakeBinary(handle, backend.kept); code != 0) {
    ::CloseHandle(handle);
    return code;
  }
  backend.handle = handle;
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

void PortBackendDeleter::operator()(PortBackend* backend) const {
  if (backend->handle != INVALID_HANDLE_VALUE) ::CloseHandle(backend->handle);
  delete backend;
}

PortBackend* NewPortBackend() {
  return new PortBackend;
}

PortCodes PlatformCodes() {
  return {ERROR_INVALID_HANDLE, ERROR_ALREADY_INITIALIZED, ERROR_HANDLE_EOF};
}

std::int32_t OpenByName(PortBackend& backend, const std::string& path, LineSighting& seen) {
  seen = PortSighting();
  return Take(backend, path);
}

std::int32_t OpenPair(PortBackend&, std::string&) {
  // Windows has no built-in virtual null-modem; drivers such as com0com add named pairs.
  return ERROR_NOT_SUPPORTED;
}

std::int32_t ReleaseHandle(PortBackend& backend) {
  const HANDLE handle = backend.handle;
  backend.handle = INVALID_HANDLE_VALUE;
  return ::CloseHandle(handle) ? 0 : LastError();
}

void LetGo(PortBackend& backend) {
  ReleaseHandle(backend);
}

void ForgetSettings(PortBackend& backend) {
  backend.kept = KeptSettings{};
  backend.found = FoundSettings{};
}

std::int32_t GiveBackFound(const PortBackend& backend) {
  if (backend.handle == INVALID_HANDLE_VALUE) return 0;
  return GiveBack(backend.handle, backend.found);
}

std::int32_t ApplyLine(PortBackend& backend, CSerial::Baudrate baudrate, CSerial::DataBits dataBits,
                       CSerial::Parity parity, CSerial::StopBits stopBits) {
  return ApplyStep(backend.handle, backend.kept, SettingStep::Line, [&](DCB& dcb) {
    MakeBinary(dcb);
    return Store(baudrate, dcb) && Store(dataBits, dcb) && Store(parity, dcb) &&
           Store(stopBits, dcb);
  });
}

std::int32_t ApplyHandshake(PortBackend& backend, CSerial::Handshake handshake) {
  return ApplyStep(backend.handle, backend.kept, SettingStep::Handshake,
                   [&](DCB& dcb) { return Store(handshake, dcb); });
}

std::int32_t ApplyReadTimeout(PortBackend& backend, CSerial::ReadTimeout timeout) {
  return ApplyReadTimeoutStep(backend.handle, backend.kept, timeout);
}

namespace {

// The port's time-outs are as kept only while nobody has changed them behind its back.
bool KeptTimeoutsHold(const PortBackend& backend) {
  COMMTIMEOUTS now{};
  if (!::GetCommTimeouts(backend.handle, &now)) return false;
  const COMMTIMEOUTS& kept = backend.kept.timeouts;
  return now.ReadIntervalTimeout == kept.ReadIntervalTimeout &&
         now.ReadTotalTimeoutMultiplier == kept.ReadTotalTimeoutMultiplier &&
         now.ReadTotalTimeoutConstant == kept.ReadTotalTimeoutConstant;
}

}  // namespace

Transfer ReadSome(PortBackend& backend, unsigned char* data, std::size_t length,
                  const TimeLimit& limit, std::chrono::milliseconds) {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 0x10000000));
  DWORD got = 0;
  if (!limit.infinite) {
    COMMTIMEOUTS timeouts = TimeoutsFor(limit.MillisecondsLeft());
    if (!::SetCommTimeouts(backend.handle, &timeouts)) return FailedWith(LastError());
    const bool read = ::ReadFile(backend.handle, data, chunk, &got, nullptr) != 0;
    const std::int32_t code = read ? 0 : LastError();
    timeouts = backend.kept.timeouts;
    ::SetCommTimeouts(backend.handle, &timeouts);
    if (!read) return FailedWith(code);
    if (got > 0) return {got, Outcome::Moved, 0};
    return limit.Expired() ? Transfer{0, Outcome::TimedOut, ERROR_TIMEOUT} : Transfer{};
  }
  // A read that may wait is made of slices (see BlockingTimeouts). One that comes back empty
  // asks whether the port is still there: a driver need not fail a read when its device goes
  // (Wine leaves one on a hung-up terminal waiting for ever), but it does fail this.
  for (;;) {
    if (!::ReadFile(backend.handle, data, chunk, &got, nullptr)) return FailedWith(LastError());
    if (got > 0) return {got, Outcome::Moved, 0};
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(backend.handle, &errors, &status)) return FailedWith(ERROR_HANDLE_EOF);
    // Time-outs changed behind the port's back are given again.
    if (!KeptTimeoutsHold(backend)) return {0, Outcome::Nothing, 0};
  }
}

void Resettle(PortBackend& backend, std::chrono::milliseconds wait) {
  ApplyKept(backend.handle, backend.kept);
  // No wait for input to be had on a handle without overlapped I/O: a short rest instead, so
  // that a port read empty again and again is never spun on.
  std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(10)));
}

Transfer WriteSome(PortBackend& backend, const unsigned char* data, std::size_t length) {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 0x10000000));
  DWORD put = 0;
  if (!::WriteFile(backend.handle, data, chunk, &put, nullptr)) return FailedWith(LastError());
  if (put == 0) return {0, Outcome::Failed, ERROR_WRITE_FAULT};
  return {put, Outcome::Moved, 0};
}

Transfer Drain(PortBackend& backend) {
  if (!::FlushFileBuffers(backend.handle)) return FailedWith(LastError());
  return {};
}

LineMechanism MechanismFor(PortBackend& backend, const std::string& name) {
  return {
      .look = [] { return PortSighting(); },
      .take =
          [&backend, name](const LineSighting&) {
            const KeptSettings kept = backend.kept;
            const std::int32_t code = Take(backend, name);
            backend.kept = kept;
            return code;
          },
      .settle = [&backend] { return ApplyKept(backend.handle, backend.kept); },
      .rest = [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); },
  };
}
