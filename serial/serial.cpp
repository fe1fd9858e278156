// The port's own rules, the same on every platform: which state allows what, what a transfer
// does with what the driver reported, and what each step of setting the line up reports.
#include "serial/serial.h"

#include "serial/port_backend.h"
#include "serial/port_name.h"

void PortBackendDeleter::operator()(PortBackend* backend) const {
  DeletePortBackend(backend);
}

CSerial::CSerial() : backend_(NewPortBackend()) {}

CSerial::~CSerial() {
  if (state_ != LineState::Closed) Close();
}

std::int32_t CSerial::Open(const char* device, std::uint32_t, std::uint32_t) {
  // Every driver here keeps its own queue sizes, which is what 0 and 0 ask for anyway.
  if (state_ != LineState::Closed) return Record(PlatformCodes().busy);
  const std::string path = ResolvePortName(device);
  DeviceSnapshot seen;
  ForgetLine(*backend_);
  settings_ = LineSettings{};
  if (const std::int32_t code = OpenByName(*backend_, path, seen); code != 0) return Record(code);
  life_.name = path;
  life_.taken = seen;
  state_ = LineState::Open;
  return Record(0);
}

std::int32_t CSerial::OpenPseudoTerminal(std::string& otherEnd) {
  if (state_ != LineState::Closed) return Record(PlatformCodes().busy);
  ForgetLine(*backend_);
  settings_ = LineSettings{};
  if (const std::int32_t code = OpenPair(*backend_, otherEnd); code != 0) return Record(code);
  life_.name.clear();
  life_.taken = DeviceSnapshot{};
  state_ = LineState::Open;
  return Record(0);
}

std::int32_t CSerial::Close() {
  const LineState was = state_;
  state_ = LineState::Closed;
  life_.name.clear();
  switch (was) {
    case LineState::Closed:
      return Record(PlatformCodes().notOpen);
    case LineState::Away:
      return Record(0);
    case LineState::Open:
      // Leaving the line as we found it is the courtesy, not the point of closing: a refusal
      // does not keep the handle open.
      RestoreOriginal(*backend_);
      return Record(ClosePort(*backend_));
  }
  return Record(0);
}

std::int32_t CSerial::RestoreOriginalSettings() const {
  return RestoreOriginal(*backend_);
}

void CSerial::CloseHungUpLine() {
  if (life_.name.empty()) return;
  // Closing ends our hold on the device at once, so that a replugged adapter can come back
  // under its old name and another program may take the line meanwhile.
  CloseHungUp(*backend_);
  state_ = LineState::Away;
}

std::int32_t CSerial::ApplyStep(SettingPart part) {
  // While the line is away the settings wait for it.
  if (state_ == LineState::Away) return Record(0);
  const Applied applied = Reapply(*backend_, settings_);
  if (applied.code != 0) return Record(applied.code);
  return Record(applied.refused.Refuses(part) ? PlatformCodes().refused : 0);
}

std::int32_t CSerial::Setup(Baudrate baudrate, DataBits dataBits, Parity parity,
                            StopBits stopBits) {
  if (state_ == LineState::Closed) return Record(PlatformCodes().notOpen);
  settings_.format = LineSettings::Format{baudrate, dataBits, parity, stopBits};
  return ApplyStep(SettingPart::Format);
}

std::int32_t CSerial::SetupHandshaking(Handshake handshake) {
  if (state_ == LineState::Closed) return Record(PlatformCodes().notOpen);
  settings_.handshake = handshake;
  return ApplyStep(SettingPart::Handshake);
}

std::int32_t CSerial::SetupReadTimeouts(ReadTimeout timeout) {
  if (state_ == LineState::Closed) return Record(PlatformCodes().notOpen);
  settings_.reads = timeout;
  return ApplyStep(SettingPart::Reads);
}

std::int32_t CSerial::Read(void* data, std::size_t length, std::size_t* bytesRead,
                           std::uint32_t timeoutMs) {
  std::size_t done = 0;
  if (state_ == LineState::Closed) return Finish(PlatformCodes().notOpen, done, bytesRead);
  const TimeLimit limit(timeoutMs);
  const bool ridesOut = RidesOutHangUp(life_, limit.infinite);
  auto* bytes = static_cast<unsigned char*>(data);
  while (done < length) {
    if (state_ == LineState::Away) {
      if (!ridesOut) return Finish(PlatformCodes().hungUp, done, bytesRead);
      WaitForLine(life_, ReconnectOpsFor(*backend_, life_.name, settings_));
      state_ = LineState::Open;
    }
    if (readLooks_) Reapply(*backend_, settings_);
    readLooks_ = false;
    const Transfer got = ReadSome(*backend_, settings_, bytes + done, length - done, limit);
    done += got.count;
    switch (got.outcome) {
      case Outcome::Moved:
        break;
      case Outcome::Nothing:
        AwaitInput(*backend_, life_.reopenInterval);
        break;
      case Outcome::HungUp:
        CloseHungUpLine();
        if (!ridesOut) return Finish(got.code, done, bytesRead);
        break;
      case Outcome::TimedOut:
      case Outcome::Failed:
        return Finish(got.code, done, bytesRead);
    }
  }
  return Finish(0, done, bytesRead);
}

std::int32_t CSerial::Write(const void* data, std::size_t length, std::size_t* bytesWritten) {
  std::size_t done = 0;
  if (state_ == LineState::Away) return Finish(PlatformCodes().hungUp, done, bytesWritten);
  if (state_ == LineState::Closed) return Finish(PlatformCodes().notOpen, done, bytesWritten);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // What goes out goes out raw (output settings set since the last read would cook it), and
  // whatever is set while the reply and its pause keep us from the line is looked for by the
  // next read.
  readLooks_ = true;
  if (length > 0) Reapply(*backend_, settings_);
  Transfer put;
  while (done < length && put.outcome == Outcome::Moved) {
    put = WriteSome(*backend_, settings_, bytes + done, length - done, life_.reopenInterval);
    done += put.count;
  }
  // Complete means on the line, not just in the driver's queue.
  if (length > 0 && put.outcome == Outcome::Moved) {
    put = Drain(*backend_, settings_, life_.reopenInterval);
  }
  if (put.outcome == Outcome::HungUp) CloseHungUpLine();
  return Finish(put.outcome == Outcome::Moved ? 0 : put.code, done, bytesWritten);
}
