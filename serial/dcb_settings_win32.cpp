#include "serial/dcb_settings_win32.h"

namespace {

std::int32_t LastError() {
  return static_cast<std::int32_t>(::GetLastError());
}

// SetCommState can succeed while a driver quietly keeps some old values: read them back. Every
// field a step writes is compared, except DSR-gated output and the DTR and RTS handshake
// modes: Wine's serial driver, on which the Windows build is tested, cannot keep those on a
// Linux terminal and reads them back as plain flow on CTS with DTR and RTS raised.
bool StepHolds(SettingStep step, const DCB& wanted, const DCB& actual) {
  switch (step) {
    case SettingStep::Line:
      return wanted.BaudRate == actual.BaudRate && wanted.ByteSize == actual.ByteSize &&
             wanted.Parity == actual.Parity && wanted.StopBits == actual.StopBits &&
             wanted.fParity == actual.fParity && wanted.fBinary == actual.fBinary;
    case SettingStep::Handshake:
      return wanted.fOutxCtsFlow == actual.fOutxCtsFlow &&
             wanted.fDsrSensitivity == actual.fDsrSensitivity && wanted.fOutX == actual.fOutX &&
             wanted.fInX == actual.fInX;
    case SettingStep::ReadTimeouts:
      return true;
  }
  return false;
}

bool ReadState(HANDLE handle, DCB& dcb) {
  dcb = DCB{};
  dcb.DCBlength = sizeof dcb;
  return ::GetCommState(handle, &dcb) != 0;
}

}  // namespace

COMMTIMEOUTS BlockingTimeouts() {
  return COMMTIMEOUTS{0, 0, kReadSliceMs, 0, 0};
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

bool Store(CSerial::ReadTimeout timeout, COMMTIMEOUTS& timeouts) {
  switch (timeout) {
    case CSerial::ReadTimeout::Blocking:
      timeouts = BlockingTimeouts();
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

std::int32_t TakeBinary(HANDLE handle, KeptSettings& kept) {
  kept = KeptSettings{};
  // Only a communications device has a comm state; anything else is refused here.
  if (!ReadState(handle, kept.dcb)) return LastError();
  MakeBinary(kept.dcb);
  kept.timeouts = BlockingTimeouts();
  // A port that will not go binary is still used: the settings that follow report it.
  ::SetCommState(handle, &kept.dcb);
  ::SetCommTimeouts(handle, &kept.timeouts);
  return 0;
}

FoundSettings FindSettings(HANDLE handle) {
  FoundSettings found;
  found.valid = ReadState(handle, found.dcb) && ::GetCommTimeouts(handle, &found.timeouts) != 0;
  return found;
}

std::int32_t GiveBack(HANDLE handle, const FoundSettings& found) {
  if (!found.valid) return 0;
  DCB dcb = found.dcb;
  COMMTIMEOUTS timeouts = found.timeouts;
  if (!::SetCommState(handle, &dcb) || !::SetCommTimeouts(handle, &timeouts)) return LastError();
  return 0;
}

std::int32_t ApplyStep(HANDLE handle, KeptSettings& kept, SettingStep step,
                       const std::function<bool(DCB&)>& modify) {
  kept.asked[static_cast<int>(step)] = true;
  if (!modify(kept.dcb)) return ERROR_INVALID_PARAMETER;
  if (handle == INVALID_HANDLE_VALUE) return 0;
  DCB wanted{};
  if (!ReadState(handle, wanted)) return LastError();
  modify(wanted);
  if (!::SetCommState(handle, &wanted)) return LastError();
  DCB actual{};
  if (!ReadState(handle, actual)) return LastError();
  return StepHolds(step, wanted, actual) ? 0 : ERROR_INVALID_PARAMETER;
}

std::int32_t ApplyReadTimeoutStep(HANDLE handle, KeptSettings& kept, CSerial::ReadTimeout timeout) {
  kept.asked[static_cast<int>(SettingStep::ReadTimeouts)] = true;
  if (!Store(timeout, kept.timeouts)) return ERROR_INVALID_PARAMETER;
  if (handle == INVALID_HANDLE_VALUE) return 0;
  return ::SetCommTimeouts(handle, &kept.timeouts) ? 0 : LastError();
}

std::vector<std::int32_t> ApplyKept(HANDLE handle, const KeptSettings& kept) {
  std::vector<std::int32_t> refused;
  DCB wanted = kept.dcb;
  const std::int32_t state = ::SetCommState(handle, &wanted) ? 0 : LastError();
  DCB actual{};
  const bool readBack = state == 0 && ReadState(handle, actual);
  const std::int32_t readError = state != 0 ? state : (readBack ? 0 : LastError());
  for (const SettingStep step : {SettingStep::Line, SettingStep::Handshake}) {
    if (!kept.asked[static_cast<int>(step)]) continue;
    if (readError != 0) {
      refused.push_back(readError);
    } else if (!StepHolds(step, kept.dcb, actual)) {
      refused.push_back(ERROR_INVALID_PARAMETER);
    }
  }
  COMMTIMEOUTS timeouts = kept.timeouts;
  if (!::SetCommTimeouts(handle, &timeouts) &&
      kept.asked[static_cast<int>(SettingStep::ReadTimeouts)]) {
    refused.push_back(LastError());
  }
  return refused;
}
