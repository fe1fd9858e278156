// The serial port: one class, one header, a backend per platform (serial_posix.cpp,
// serial_win32.cpp). Every operation returns a result code: 0, or the platform's error number
// (errno on POSIX, GetLastError() on Windows), which is also kept as the port's last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes sure descriptors 0 to 2 are open, on the null device where they were closed, so that a
// port opened afterwards can never become the program's standard output or error. Call it first
// thing in main.
void KeepStandardStreamsOpen();

// What a result code means, for a person: "no such device (error 2)".
std::string DescribePortError(std::int32_t code);
// Whether a result code is that of a read that ran out of time.
bool IsTimeOut(std::int32_t code);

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

  // Opens `device` for reading and writing, for this process alone for as long as it lives. A COM
  // name ("COM2") is looked up as port_name.h describes; anything else is taken as the device
  // itself. Queue sizes of 0 keep the driver's own. On failure the port stays closed.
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
  // bytes did arrive.
  //
  // The other end hanging up: with an unlimited wait the line has only fallen silent, as a
  // Windows port whose far end goes away does. On POSIX the device is let go at once (which ends
  // this process's hold on it), opened again by name several times a second until it is back,
  // given every setting asked for so far, and the read goes on there; bytes already read are
  // kept. With a finite wait, or on a pseudo-terminal of our own, a hang-up ends the read with
  // an error at once. It is never a success.
  std::int32_t Read(void* data, std::size_t length, std::size_t* bytesRead = nullptr,
                    std::uint32_t timeoutMs = Infinite);
  // Returns once all `length` bytes are on the line. While a line that hung up is away, an
  // error at once: the bytes are lost, as on a cable that has been pulled.
  std::int32_t Write(const void* data, std::size_t length, std::size_t* bytesWritten = nullptr);

  // The code of the most recent operation: 0 when it succeeded.
  std::int32_t GetLastError() const { return lastError_; }

 private:
  // Wide enough for a POSIX file descriptor and for a Win32 HANDLE, whose invalid value is -1 too.
  static constexpr std::intptr_t kNoHandle = -1;

  // Everything asked of the line so far, so that a line that hangs up and comes back can be given
  // all of it again.
  struct Wanted {
    bool line = false;
    Baudrate baudrate = Baudrate::Baud9600;
    DataBits dataBits = DataBits::Eight;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    bool handshaking = false;
    Handshake handshake = Handshake::Off;
    bool readTimeouts = false;
    ReadTimeout readTimeout = ReadTimeout::Blocking;
  };

  // Keeps `code` as the last error and returns it: every operation ends through here.
  std::int32_t Record(std::int32_t code) { return lastError_ = code; }
  // Tells the caller how many bytes moved, when asked, then records `code`: every transfer ends
  // through here.
  std::int32_t Finish(std::int32_t code, std::size_t done, std::size_t* count) {
    if (count != nullptr) *count = done;
    return Record(code);
  }
  // Opened by name, then hung up: not open, but to be opened again.
  bool Away() const { return !IsOpen() && !device_.empty(); }
  // Takes the line by its name for this process alone and remembers what the name stood for
  // (POSIX): 0, or the error.
  std::int32_t TakeLine();
  // Lets the device go after a hang-up (POSIX).
  void LoseLine();
  // Blocks until the device that hung up is open again with every setting wanted (POSIX).
  void WaitForLine();
  // Applies every setting wanted so far to the open handle.
  std::int32_t ApplyWanted();

  std::intptr_t handle_ = kNoHandle;
  std::int32_t lastError_ = 0;
  std::string device_;  // the device Open() opened, to open again; empty for a pseudo-terminal
  Wanted wanted_;
  // What the name stood for when the line was taken (POSIX): the device's number, and the
  // link's identity (inode, time of its last change) when the name is a link, so that a name
  // left pointing at a pseudo-terminal whose number has gone to someone else is not taken for
  // the line coming back.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t link = 0;
    std::int64_t linkChanged = 0;
  };
  Identity held_;
};
