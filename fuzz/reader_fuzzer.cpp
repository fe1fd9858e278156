// Fuzzes the packet reader over an arbitrary byte stream, through the real port class on a
// pseudo-terminal. Beyond "no crash" it checks that the reader consumes the stream exactly:
// a bad start byte costs one byte and yields no packet, a packet costs its own length and comes
// back whole, so whatever follows noise is still found.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plumbing/pty_ends.h"
#include "driver/packet_reader.h"

namespace {

// Room for a whole input in the terminal's input queue, so that writing never blocks.
constexpr std::size_t kMaxInput = 4000;

struct Line {
  PtyEnds pty;  // its slave held open for the life of the process, so the line never hangs up
  CSerial port;
};

Line& TheLine() {
  static Line* line = [] {
    auto* made = new Line;
    std::string error;
    if (!OpenPtyEnds(made->pty, PtySlave::kAsMade, error)) std::abort();
    if (made->port.Open(made->pty.slaveName.c_str()) != 0) std::abort();
    made->port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight, CSerial::Parity::None,
                     CSerial::StopBits::One);
    made->port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking);
    return made;
  }();
  return *line;
}

// Bytes that have reached the port's side and not been read yet.
int Unread(const Line& line) {
  int unread = 0;
  ioctl(line.pty.slave.Get(), FIONREAD, &unread);
  return unread;
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader's trace is not under test here and would drown the fuzzer's own output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  TheLine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  Line& line = TheLine();
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = write(line.pty.master.Get(), data + done, size - done);
    if (put < 0 && errno == EINTR) continue;  // libFuzzer's own -timeout alarm
    if (put <= 0) {
      std::fprintf(stderr, "writing the input to the line: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(put);
  }
  // Let every byte cross to the port's side before reading starts.
  while (Unread(line) < static_cast<int>(size)) usleep(10);

  // Walk the stream as the wire format says it divides, and ask the reader for each part.
  std::size_t at = 0;
  for (;;) {
    if (at >= size) break;
    if (data[at] != PacketStartByte) {
      Check(!ReadPacket(line.port).has_value(), "a bad start byte yields no packet");
      at += 1;
      continue;
    }
    if (size - at < HeaderSize || size - at < HeaderSize + data[at + 4]) break;  // incomplete
    const std::size_t length = HeaderSize + data[at + 4];
    const auto packet = ReadPacket(line.port);
    Check(packet.has_value(), "a start byte yields a packet");
    Check(packet->size() == length, "a packet is len + 5 bytes");
    Check((*packet)[0] == PacketStartByte, "a packet starts with 0xA5");
    Check(std::memcmp(packet->data(), data + at, length) == 0, "a packet is what was sent");
    at += length;
  }

  // Exactly the incomplete tail is left unread; take it off so the next input starts clean.
  Check(Unread(line) == static_cast<int>(size - at), "only the incomplete tail is unread");
  std::vector<std::uint8_t> tail(size - at);
  std::size_t got = 0;
  line.port.Read(tail.data(), tail.size(), &got, 1000);
  Check(got == tail.size(), "the incomplete tail is still queued");
  Check(tail.empty() || std::memcmp(tail.data(), data + at, tail.size()) == 0,
        "the tail is what was sent");
  std::uint8_t extra = 0;
  Check(line.port.Read(&extra, 1, &got, 0) != 0 && got == 0, "nothing beyond the tail");
  return 0;
}
