// The serial port: one class, one header, a backend per platform. Every operation returns a
// result code: 0, or the platform's error number, which is also kept as the port's last error.
// The port opens, configures, reads, writes and reports; what happens when a line opened by
// name hangs up is the line's life (line_life.h), which the port consults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/line_life.h"
#include "serial/line_settings.h"

// What a result code means, for a person: "no such device (error 2)".
std::string DescribePortError(std::int32_t code);
// Whether a result code is that of a read that ran out of time.
bool IsTimeOut(std::int32_t code);

// Each platform's own state of an open port (port_backend.h).
struct PortBackend;
struct PortBackendDeleter {
  void operator()(PortBackend* backend) const;
};

class CSerial {
 public:
  using Baudrate = LineSettings::Baudrate;
  using DataBits = LineSettings::DataBits;
  using Parity = LineSettings::Parity;
  using StopBits = LineSettings::StopBits;
  using Handshake = LineSettings::Handshake;
  using ReadTimeout = LineSettings::ReadTimeout;

  // Wait for as long as the transfer takes.
  static constexpr std::uint32_t Infinite = 0xFFFFFFFF;

  CSerial();
  ~CSerial();
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // Opens `device` for reading and writing, for this process alone for as long as it lives, and
  // sets it raw: bytes pass untouched from the moment it is ours. A COM name ("COM2") is looked
  // up as port_name.h describes; anything else is taken as the device itself. Only a character
  // device is opened at all, and never a pseudo-terminal's master (/dev/ptmx would make a new
  // pair whose other end nobody knows). Queue sizes of 0 keep the driver's own. On failure the
  // port stays closed.
  std::int32_t Open(const char* device, std::uint32_t inQueue = 0, std::uint32_t outQueue = 0);
  // Opens one end of a new virtual null-modem (a pseudo-terminal pair) and stores the device of
  // the other end in `otherEnd`, for another program to open. An error code where the
  // platform has no such pairs. A hang-up of this line is final.
  std::int32_t OpenPseudoTerminal(std::string& otherEnd);
  // A line opened by name is first restored to the settings it had when Open found it, as far as
  // it takes them (a line that has hung up takes none, and is closed all the same).
  std::int32_t Close();
  // Restores a line opened by name to the settings it had when Open found it, as Close does, and
  // changes nothing else, the port's state and last error included: only calls that are safe in
  // a signal handler, for a program that a signal ends. 0, or the error (not kept).
  std::int32_t RestoreOriginalSettings() const;
  LineState State() const { return state_; }
  bool IsOpen() const { return state_ == LineState::Open; }

  // Each step adds its part to the line's settings (line_settings.h) and gives the line the whole
  // of them, returning what became of its own part. The settings stay the port's, so that a line
  // that hangs up and comes back is given them again; while the line is away, keeping them is
  // all there is to do.
  //
  // Other programs may change the line's settings behind our back (the lock is advisory). They
  // are reapplied: before each write, and before the first read after a write (the program was
  // away from the line meanwhile: a reply and its pause); when a read finds nothing; at once
  // when they change while a read waits, or changed since the last wait (Linux); at every step,
  // and every reopen interval while a write cannot go out; and a line that comes back is given
  // them whole. A read that finds bytes waiting takes them without a look, as a change in the
  // instant before any look would be. A quiet line costs nothing.
  std::int32_t Setup(Baudrate baudrate, DataBits dataBits, Parity parity, StopBits stopBits);
  std::int32_t SetupHandshaking(Handshake handshake);
  std::int32_t SetupReadTimeouts(ReadTimeout timeout);

  // Returns once all `length` bytes have arrived (0 bytes: at once). With a finite `timeoutMs`
  // it gives up after that long with a time-out code; `bytesRead`, when given, tells how many
  // bytes did arrive.
  //
  // A hang-up (the far end gone, an adapter pulled out) closes a device opened by name at once.
  // An unlimited wait then rides it out (line_life.h): the same name is looked at again each
  // reopen interval, and at once when a link on its way is made anew; the line that comes back
  // is taken, given its settings, and read on; bytes already read are kept. A finite wait, or
  // a pseudo-terminal pair of our own, ends with an error instead. A read that returns nothing
  // on a line that has not hung up (its settings held against us) is no hang-up.
  std::int32_t Read(void* data, std::size_t length, std::size_t* bytesRead = nullptr,
                    std::uint32_t timeoutMs = Infinite);
  // Returns once all `length` bytes are on the line; output held by hardware flow control is
  // waited for, and software flow control set behind our back is taken away again. While a line
  // that hung up is away, an error at once: the bytes are lost, as on a cable that has been
  // pulled.
  std::int32_t Write(const void* data, std::size_t length, std::size_t* bytesWritten = nullptr);

  // The code of the most recent operation: 0 when it succeeded.
  std::int32_t GetLastError() const { return lastError_; }

  // How often a line that hung up is looked for, and a write that cannot go out looks at the
  // line's settings (100 ms unless set).
  void SetReopenInterval(std::chrono::milliseconds interval) { life_.reopenInterval = interval; }
  // Where a line that comes back reports each setting it refuses, with its code.
  void ReportRefusalsTo(void (*report)(std::int32_t code)) { life_.reportRefusal = report; }

 private:
  // Keeps `code` as the last error and returns it: every operation ends through here.
  std::int32_t Record(std::int32_t code) { return lastError_ = code; }
  // Tells the caller how many bytes moved, when asked, then records `code`: every transfer ends
  // through here.
  std::int32_t Finish(std::int32_t code, std::size_t done, std::size_t* count) {
    if (count != nullptr) *count = done;
    return Record(code);
  }
  // A hang-up: a line opened by name is closed and is away; our own pair stays as it is.
  void CloseHungUpLine();
  // Adds a step's part to the settings and gives the line them all: the step's own code.
  std::int32_t ApplyStep(SettingPart part);

  std::unique_ptr<PortBackend, PortBackendDeleter> backend_;
  LineState state_ = LineState::Closed;
  LineSettings settings_;
  std::int32_t lastError_ = 0;
  LineLife life_;
  // A write since the last read: the next read looks at the settings first.
  bool readLooks_ = true;
};
