// CSerial over the Win32 communications functions. The result code of every operation is the
// GetLastError() of the call that failed, captured before cleanup can overwrite it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>

#include "serial/port_name.h"
#include "serial/serial.h"
#include "serial/time_limit.h"

namespace {

HANDLE Handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::int32_t LastError() {
  return static_cast<std::int32_t>(::GetLastError());
}

// One mapping per setting onto the DCB, each a switch over every value: a new enumerator does
// not compile (-Wswitch) until it has its mapping, and a value out of range is refused.
bool Store(CSerial::Baudrate baudrate, DCB& dcb) {
  switch (baudrate) {
    case CSerial::Baudrate::Baud9600:
      dcb.BaudRate = CBR_9600;
      return true;
  }
  return false;
}

bool Store(CSerial::DataBits dataBits, DCB& dcb) {
  switch (dataBits) {
    case CSerial::DataBits::Eight:
      dcb.ByteSize = 8;
      return true;
  }
  return false;
}

bool Store(CSerial::Parity parity, DCB& dcb) {
  switch (parity) {
    case CSerial::Parity::None:
      dcb.Parity = NOPARITY;
      dcb.fParity = FALSE;
      return true;
  }
  return false;
}

bool Store(CSerial::StopBits stopBits, DCB& dcb) {
  switch (stopBits) {
    case CSerial::StopBits::One:
      dcb.StopBits = ONESTOPBIT;
      return true;
  }
  return false;
}

// Hardware handshaking: output waits on CTS and DSR, and the driver raises RTS and DTR while
// it can take input. Software flow control stays off either way so that 0x11 and 0x13 are data.
bool Store(CSerial::Handshake handshake, DCB& dcb) {
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  switch (handshake) {
    case CSerial::Handshake::Off:
      dcb.fOutxCtsFlow = FALSE;
      dcb.fOutxDsrFlow = FALSE;
      dcb.fDtrControl = DTR_CONTROL_ENABLE;
      dcb.fRtsControl = RTS_CONTROL_ENABLE;
      return true;
    case CSerial::Handshake::Hardware:
      dcb.fOutxCtsFlow = TRUE;
      dcb.fOutxDsrFlow = TRUE;
      dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
      dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
      return true;
  }
  return false;
}

// Binary mode; line errors do not abort later reads and writes, and NUL bytes are data.
void MakeBinary(DCB& dcb) {
  dcb.fBinary = TRUE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
}

// All zero: no interval and no total time-out, so ReadFile returns only with every byte asked
// for; writes wait for as long as they take.
COMMTIMEOUTS BlockingTimeouts() {
  return COMMTIMEOUTS{0, 0, 0, 0, 0};
}

bool Store(CSerial::ReadTimeout timeout, COMMTIMEOUTS& timeouts) {
  switch (timeout) {
    case CSerial::ReadTimeout::Blocking:
      timeouts = BlockingTimeouts();
      return true;
  }
  return false;
}

// A single total time-out for a read that must give up.
COMMTIMEOUTS TimeoutsFor(std::uint32_t milliseconds) {
  return COMMTIMEOUTS{0, 0, milliseconds == 0 ? 1 : milliseconds, 0, 0};
}

// SetCommState can succeed while a driver quietly keeps some old values: read them back. Every
// field a setting above writes is compared, except DSR-gated output and the DTR and RTS
// handshake modes: Wine's serial driver, on which the Windows build is tested, cannot keep
// those on a Linux terminal and reads them back as plain flow on CTS with DTR and RTS raised.
bool SameWhereItMatters(const DCB& wanted, const DCB& actual) {
  return wanted.BaudRate == actual.BaudRate && wanted.ByteSize == actual.ByteSize &&
         wanted.Parity == actual.Parity && wanted.StopBits == actual.StopBits &&
         wanted.fParity == actual.fParity && wanted.fBinary == actual.fBinary &&
         wanted.fOutxCtsFlow == actual.fOutxCtsFlow &&
         wanted.fDsrSensitivity == actual.fDsrSensitivity && wanted.fOutX == actual.fOutX &&
         wanted.fInX == actual.fInX;
}

// The one get, modify and set of the comm state.
template <typename Modify>
std::int32_t Reconfigure(HANDLE handle, Modify modify) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle, &dcb)) return LastError();
  if (!modify(dcb)) return ERROR_INVALID_PARAMETER;
  if (!::SetCommState(handle, &dcb)) return LastError();
  DCB actual{};
  actual.DCBlength = sizeof actual;
  if (!::GetCommState(handle, &actual)) return LastError();
  return SameWhereItMatters(dcb, actual) ? 0 : ERROR_INVALID_PARAMETER;
}

}  // namespace

std::string DescribePortError(std::int32_t code) {
  std::string meaning;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      meaning = "no such device";
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      meaning = "busy: another program holds it";
      break;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      meaning = "not a serial device";
      break;
    case ERROR_HANDLE_EOF:
    case ERROR_OPERATION_ABORTED:
      meaning = "the line hung up";
      break;
    default: {
      char text[256] = {};
      const DWORD length =
          ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
      meaning.assign(text, length);
      while (!meaning.empty() && (meaning.back() == '\n' || meaning.back() == '\r' ||
                                  meaning.back() == '.' || meaning.back() == ' ')) {
        meaning.pop_back();
      }
      if (meaning.empty()) meaning = "unknown error";
    }
  }
  return meaning + " (error " + std::to_string(code) + ")";
}

bool IsTimeOut(std::int32_t code) {
  return code == ERROR_TIMEOUT;
}

// A HANDLE is not a small number handed out lowest first, so a port can never take the place of
// a closed standard stream: there is nothing to reserve.
void KeepStandardStreamsOpen() {}

CSerial::~CSerial() {
  if (IsOpen()) Close();
}

std::int32_t CSerial::Open(const char* device, std::uint32_t inQueue, std::uint32_t outQueue) {
  if (IsOpen()) return Record(ERROR_ALREADY_INITIALIZED);
  const std::string path = ResolvePortName(device);
  // No sharing: while this process holds the port, every other open of it fails.
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Record(LastError());
  const auto refuse = [this, handle](std::int32_t code) {
    ::CloseHandle(handle);
    return Record(code);
  };
  // Queue sizes of 0 and 0 keep the driver's own.
  if ((inQueue != 0 || outQueue != 0) && !::SetupComm(handle, inQueue, outQueue)) {
    return refuse(LastError());
  }
  // Only a communications device has a comm state; anything else is refused here.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle, &dcb)) return refuse(LastError());
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return Record(0);
}

std::int32_t CSerial::OpenPseudoTerminal(std::string&) {
  // Windows has no built-in virtual null-modem; drivers such as com0com add named pairs.
  return Record(ERROR_NOT_SUPPORTED);
}

std::int32_t CSerial::Close() {
  if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
  const HANDLE handle = Handle(handle_);
  handle_ = kNoHandle;
  return ::CloseHandle(handle) ? Record(0) : Record(LastError());
}

std::int32_t CSerial::Setup(Baudrate baudrate, DataBits dataBits, Parity parity,
                            StopBits stopBits) {
  if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
  return Record(Reconfigure(Handle(handle_), [&](DCB& dcb) {
    MakeBinary(dcb);
    return Store(baudrate, dcb) && Store(dataBits, dcb) && Store(parity, dcb) &&
           Store(stopBits, dcb);
  }));
}

std::int32_t CSerial::SetupHandshaking(Handshake handshake) {
  if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
  return Record(Reconfigure(Handle(handle_), [&](DCB& dcb) { return Store(handshake, dcb); }));
}

std::int32_t CSerial::SetupReadTimeouts(ReadTimeout timeout) {
  if (!IsOpen()) return Record(ERROR_INVALID_HANDLE);
  COMMTIMEOUTS timeouts{};
  if (!Store(timeout, timeouts)) return Record(ERROR_INVALID_PARAMETER);
  return ::SetCommTimeouts(Handle(handle_), &timeouts) ? Record(0) : Record(LastError());
}

std::int32_t CSerial::Read(void* data, std::size_t length, std::size_t* bytesRead,
                           std::uint32_t timeoutMs) {
  std::size_t done = 0;
  const auto finish = [&](std::int32_t code) { return Finish(code, done, bytesRead); };
  if (!IsOpen()) return finish(ERROR_INVALID_HANDLE);
  const TimeLimit limit(timeoutMs);
  auto* bytes = static_cast<unsigned char*>(data);
  std::int32_t code = 0;
  while (done < length) {
    if (!limit.infinite) {
      COMMTIMEOUTS timeouts = TimeoutsFor(limit.MillisecondsLeft());
      if (!::SetCommTimeouts(Handle(handle_), &timeouts)) {
        code = LastError();
        break;
      }
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - done, 0x10000000));
    DWORD got = 0;
    if (!::ReadFile(Handle(handle_), bytes + done, chunk, &got, nullptr)) {
      code = LastError();
      break;
    }
    done += got;
    if (got == 0) {
      // With no time-outs set a read comes back empty only when the line has gone away; with
      // one, when the time is up. Either way, not something to spin on.
      code = limit.infinite ? ERROR_HANDLE_EOF : (limit.Expired() ? ERROR_TIMEOUT : 0);
      if (code != 0) break;
    }
  }
  if (!limit.infinite) {
    COMMTIMEOUTS timeouts = BlockingTimeouts();
    ::SetCommTimeouts(Handle(handle_), &timeouts);
  }
  return finish(code);
}

std::int32_t CSerial::Write(const void* data, std::size_t length, std::size_t* bytesWritten) {
  std::size_t done = 0;
  const auto finish = [&](std::int32_t code) { return Finish(code, done, bytesWritten); };
  if (!IsOpen()) return finish(ERROR_INVALID_HANDLE);
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (done < length) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - done, 0x10000000));
    DWORD put = 0;
    if (!::WriteFile(Handle(handle_), bytes + done, chunk, &put, nullptr)) {
      return finish(LastError());
    }
    if (put == 0) return finish(ERROR_WRITE_FAULT);
    done += put;
  }
  // Complete means on the line, not just in the driver's queue.
  if (length > 0 && !::FlushFileBuffers(Handle(handle_))) return finish(LastError());
  return finish(0);
}
