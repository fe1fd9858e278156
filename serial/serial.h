// The serial port: one class, one header, a backend per platform (serial_posix.cpp,
// serial_win32.cpp). Every operation returns a result code: 0, or the platform's error number
// (errno on POSIX, GetLastError() on Windows), which is also kept as the port's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CSerial {
 public:
  enum class Baudrate : std::uint32_t { Baud9600 = 9600 };
  enum class DataBits : std::uint8_t { Eight = 8 };
  enum class Parity : std::uint8_t { None };
  enum class StopBits : std::uint8_t { One };
  enum class Handshake : std::uint8_t { Off, Hardware };
  enum class ReadTimeout : std::uint8_t { Blocking };

  // Wait for as long as the transfer takes.
  static constexpr std::uint32_t Infinite = 0xFFFFFFFF;

  CSerial() = default;
  ~CSerial();
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // Opens `device` for reading and writing, for this process alone. A COM name ("COM2") is
  // looked up as port_name.h describes; anything else is taken as the device itself.
  // Queue sizes of 0 keep the driver's own. On failure the port stays closed.
  std::int32_t Open(const char* device, std::uint32_t inQueue = 0, std::uint32_t outQueue = 0);
  // Opens one end of a new virtual null-modem (a pseudo-terminal pair) and stores the device of
  // the other end in `otherEnd`, for another program to open. An error code where the
  // platform has no such pairs.
  std::int32_t OpenPseudoTerminal(std::string& otherEnd);
  std::int32_t Close();
  bool IsOpen() const { return handle_ != kNoHandle; }

  std::int32_t Setup(Baudrate baudrate, DataBits dataBits, Parity parity, StopBits stopBits);
  std::int32_t SetupHandshaking(Handshake handshake);
  std::int32_t SetupReadTimeouts(ReadTimeout timeout);

  // Returns once all `length` bytes have arrived (0 bytes: at once). With a finite `timeoutMs`
  // it gives up after that long with a time-out code; `bytesRead`, when given, tells how many
  // bytes did arrive. The other end hanging up is an error, never a success.
  std::int32_t Read(void* data, std::size_t length, std::size_t* bytesRead = nullptr,
                    std::uint32_t timeoutMs = Infinite);
  // Returns once all `length` bytes have been handed to the driver.
  std::int32_t Write(const void* data, std::size_t length, std::size_t* bytesWritten = nullptr);

  // The code of the most recent operation: 0 when it succeeded.
  std::int32_t GetLastError() const { return lastError_; }

 private:
  // Wide enough for a POSIX file descriptor and for a Win32 HANDLE, whose invalid value is -1 too.
  static constexpr std::intptr_t kNoHandle = -1;

  // Keeps `code` as the last error and returns it: every operation ends through here.
  std::int32_t Record(std::int32_t code) { return lastError_ = code; }

  std::intptr_t handle_ = kNoHandle;
  std::int32_t lastError_ = 0;
};
