// Fuzzes the port over a line that misbehaves: the input is a script that sends chunks, reads
// with and without a time limit, stalls, changes settings, writes, and hangs the line up (with
// bytes in flight or not) and brings it back on a fresh pseudo-terminal behind the same name.
// Beyond "no crash" it checks that every byte read is the next byte sent, in order, that bytes
// lost at a hang-up are exactly those still unread, that a line that is away fails writes and
// timed reads with an error and keeps settings for its return, and that a line that comes back
// has every setting asked for, raw.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plumbing/pty_ends.h"
#include "serial/serial.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// One pseudo-terminal pair; its slave stays open in our hands so that its number is not reused
// while the port may still look for it.
PtyEnds MakePair() {
  PtyEnds pair;
  std::string error;
  if (!OpenPtyEnds(pair, PtySlave::kAsMade, error)) std::abort();
  return pair;
}

void ClosePair(PtyEnds& pair) {
  pair.master.Reset();
  pair.slave.Reset();
  pair.slaveName.clear();
}

// The whole of `bytes`, through libFuzzer's own -timeout alarm, which interrupts a write that
// waits for room on a busy machine.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t done = 0; done < count;) {
    const ssize_t put = write(fd, bytes + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool ReadOne(int fd, std::uint8_t& byte) {
  for (;;) {
    const ssize_t got = read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1;
  }
}

int Unread(const PtyEnds& pair) {
  int unread = 0;
  ioctl(pair.slave.Get(), FIONREAD, &unread);
  return unread;
}

// The line and its name, for the life of the process; the port is opened afresh per input.
struct Line {
  std::filesystem::path directory;
  std::filesystem::path link;
  PtyEnds pair;

  void PointAt(const std::string& target) const {
    const auto fresh = link.string() + ".new";
    std::filesystem::remove(fresh);
    std::filesystem::create_symlink(target, fresh);
    std::filesystem::rename(fresh, link);
  }
};

Line& TheLine() {
  static Line* line = [] {
    auto* made = new Line;
    char pattern[] = "/tmp/gatewaysim-line-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    made->directory = pattern;
    made->link = made->directory / "tty";
    // libFuzzer ends by exit(): the scratch folder goes with the process.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(TheLine().directory, ignored);
    });
    made->pair = MakePair();
    made->PointAt(made->pair.slaveName);
    return made;
  }();
  return *line;
}

bool Raw(const termios& settings) {
  return (settings.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (settings.c_oflag & OPOST) == 0 &&
         (settings.c_iflag & (IXON | ICRNL)) == 0 && (settings.c_cflag & CSIZE) == CS8 &&
         settings.c_cc[VMIN] == 1 && settings.c_cc[VTIME] == 0;
}

// Reads the script one byte at a time; 0 once it is used up.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool More() const { return at < size; }
  std::uint8_t Next() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheLine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2000) return -1;
  Line& line = TheLine();
  CSerial port;
  port.SetReopenInterval(std::chrono::milliseconds(1));
  Check(port.Open(line.link.c_str()) == 0, "the line opens by its name");
  Check(port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight, CSerial::Parity::None,
                   CSerial::StopBits::One) == 0,
        "the line takes its settings");
  Check(port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking) == 0, "blocking reads");

  std::deque<std::uint8_t> unread;  // sent, not yet read: what the next reads must return
  bool away = false;
  Script script{data, size};
  int hangUps = 0;
  while (script.More()) {
    const std::uint8_t op = script.Next();
    switch (op % 8) {
      case 0:
      case 1: {  // send a chunk, as long as the line's queue has room for it
        const std::size_t count = 1 + script.Next() % 64;
        if (away || unread.size() + count > 3000) break;
        std::vector<std::uint8_t> chunk;
        for (std::size_t i = 0; i < count; ++i) chunk.push_back(script.Next());
        Check(WriteAll(line.pair.master.Get(), chunk.data(), chunk.size()),
              "the line takes the chunk");
        unread.insert(unread.end(), chunk.begin(), chunk.end());
        break;
      }
      case 2:
      case 3: {  // read: unlimited for what is there, or with a short limit for more
        const std::size_t want = script.Next() % 80;
        const bool limited = (op & 8) != 0 || want > unread.size();
        std::vector<std::uint8_t> got(want);
        std::size_t count = 0;
        const std::int32_t result =
            port.Read(got.data(), want, &count, limited ? (op >> 4) % 3 : CSerial::Infinite);
        if (away) {
          Check(want == 0 || (result != 0 && count == 0), "a timed read of a line away fails");
          break;
        }
        Check(count <= unread.size(), "no byte read that was not sent");
        Check(result == 0 ? count == want : count < want, "a read is whole or says why not");
        for (std::size_t i = 0; i < count; ++i) {
          Check(got[i] == unread.front(), "each byte read is the next byte sent");
          unread.pop_front();
        }
        break;
      }
      case 4: {  // write: it reaches the other end, or fails while the line is away
        const std::uint8_t byte = script.Next();
        const std::int32_t result = port.Write(&byte, 1);
        if (away) {
          Check(result != 0, "a write to a line away fails");
        } else {
          std::uint8_t back = 0;
          Check(result == 0 && ReadOne(line.pair.master.Get(), back) && back == byte,
                "a write reaches the other end");
        }
        break;
      }
      case 5: {  // settings, kept while the line is away
        Check(port.SetupHandshaking((op & 8) != 0 ? CSerial::Handshake::Hardware
                                                  : CSerial::Handshake::Off) == 0,
              "handshaking is set, or kept for the line's return");
        break;
      }
      case 6: {  // hang up: the unread bytes are lost with the line
        if (away || hangUps >= 4) break;
        ++hangUps;
        // Every byte sent has reached the queue before it is counted as lost.
        while (Unread(line.pair) < static_cast<int>(unread.size())) usleep(10);
        line.PointAt(line.directory / "no-line");
        ClosePair(line.pair);
        unread.clear();
        // A timed read notices at once and lets the device go.
        std::uint8_t byte = 0;
        Check(port.Read(&byte, 1, nullptr, 1000) != 0, "a hang-up ends a timed read");
        Check(!port.IsOpen(), "a hung-up device is let go");
        away = true;
        break;
      }
      case 7: {  // the line comes back, cooked, behind the same name
        if (!away) break;
        line.pair = MakePair();
        termios cooked{};
        tcgetattr(line.pair.slave.Get(), &cooked);
        cooked.c_lflag |= ICANON | ECHO | ISIG;
        cooked.c_iflag |= ICRNL | IXON;
        cooked.c_oflag |= OPOST;
        tcsetattr(line.pair.slave.Get(), TCSANOW, &cooked);
        line.PointAt(line.pair.slaveName);
        // An unlimited read waits for the line; the other end sends once the port has set the
        // line up again (a byte sent to a cooked line would be echoed and edited).
        const std::uint8_t marker = script.Next();
        const int master = line.pair.master.Get();
        const int slave = line.pair.slave.Get();
        std::thread otherEnd([master, slave, marker] {
          termios settings{};
          for (;;) {
            tcgetattr(slave, &settings);
            if (Raw(settings)) break;
            usleep(100);
          }
          Check(WriteAll(master, &marker, 1), "the new line takes a byte");
        });
        std::uint8_t got = 0;
        Check(port.Read(&got, 1) == 0, "an unlimited read rides out the hang-up");
        otherEnd.join();
        Check(got == marker, "the byte read is the one the new line sent");
        Check(port.IsOpen(), "the line that came back is held");
        away = false;
        break;
      }
    }
  }
  // Take what is left so that the next input starts on an empty line.
  if (!away) {
    std::vector<std::uint8_t> rest(unread.size());
    std::size_t count = 0;
    Check(port.Read(rest.data(), rest.size(), &count, 1000) == 0 && count == rest.size(),
          "what is left is still queued");
    for (std::size_t i = 0; i < count; ++i) Check(rest[i] == unread[i], "in order");
  } else {
    line.pair = MakePair();
    line.PointAt(line.pair.slaveName);
  }
  port.Close();
  return 0;
}
