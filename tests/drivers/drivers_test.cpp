// The built gatewaysim on the kernel's own serial drivers: a small Linux guest under QEMU (built
// by make_guest.sh, its /init is guest_init.sh) runs one simulator on the 8250 UART driver
// (/dev/ttyS1, a 16550A behind a pseudo-terminal here) and one on the FTDI USB-serial driver
// (/dev/ttyUSB0, QEMU's usb-serial on an xHCI controller). The test plays the host on both
// pseudo-terminals, reads each simulator's trace from a UART of its own, asks the guest about the
// simulators on its console, and pulls the adapter out and plugs it back in on QEMU's monitor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/unprivileged.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What arrives on one stream QEMU gives us (a socket it listens on, a pseudo-terminal it made),
// kept whole; Take hands it out in order.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {
    struct stat file {};
    socket_ = fstat(fd, &file) == 0 && S_ISSOCK(file.st_mode);
  }
  ~Stream() {
    if (fd_ >= 0) close(fd_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& Received() const { return received_; }

  void Send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      // A socket whose other end has gone must not end the test with SIGPIPE.
      const ssize_t put = socket_ ? send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL)
                                  : write(fd_, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ADD_FAILURE() << "write: " << std::strerror(errno);
        return;
      }
      done += static_cast<std::size_t>(put);
    }
  }
  void Send(const Bytes& bytes) { Send(std::string(bytes.begin(), bytes.end())); }

  // Reads what comes within `wait`; false once the other end has closed.
  bool Pump(std::chrono::milliseconds wait) {
    pollfd readable{fd_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
    return got > 0 || (got < 0 && errno == EINTR);
  }

  // Reads until `done` holds or `timeout` runs out.
  template <typename Done>
  bool WaitUntil(Done done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !Pump(left)) return done();
    }
    return true;
  }

  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return received_.find(text) != std::string::npos; }, timeout);
  }

  // The next `count` bytes not taken yet, fewer when `timeout` runs out first.
  Bytes Take(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    WaitUntil([&] { return received_.size() - taken_ >= count; }, timeout);
    const std::size_t size = std::min(count, received_.size() - taken_);
    const Bytes bytes(received_.begin() + static_cast<std::ptrdiff_t>(taken_),
                      received_.begin() + static_cast<std::ptrdiff_t>(taken_ + size));
    taken_ += size;
    return bytes;
  }

  // Everything not taken yet that has arrived by the time the stream has been quiet for `quiet`.
  Bytes TakeUntilQuiet(std::chrono::milliseconds quiet) {
    for (std::size_t before = received_.size(); Pump(quiet) && received_.size() != before;) {
      before = received_.size();
    }
    return Take(received_.size() - taken_, 0ms);
  }

 private:
  int fd_;
  bool socket_ = false;
  std::string received_;
  std::size_t taken_ = 0;
};

// A client of a socket QEMU listens on, once QEMU has made it; nothing when `qemu` ends first or
// 30 s go by.
std::unique_ptr<Stream> Connect(const std::string& path, ChildProcess& qemu) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end && qemu.Running()) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return std::make_unique<Stream>(fd);
    }
    close(fd);
    // The socket is not there yet: QEMU makes them one after the other, each once the one
    // before it has a client.
    qemu.WaitForOutSize(qemu.Out().size() + 1, 5ms);
  }
  return nullptr;
}

// The host's end of a line: the pseudo-terminal QEMU put behind a serial device, raw.
std::unique_ptr<Stream> OpenLine(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios settings{};
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  tcsetattr(fd, TCSANOW, &settings);
  return std::make_unique<Stream>(fd);
}

// The pseudo-terminal QEMU made for the character device `label`, from what it printed.
std::string PtyOf(ChildProcess& qemu, const std::string& label) {
  const std::string tail = " (label " + label + ")\n";
  if (!qemu.WaitForOut(tail, 30s)) return "";
  const std::string& out = qemu.Out();
  const std::size_t end = out.find(tail);
  const std::size_t start = out.rfind(' ', end - 1) + 1;
  return out.substr(start, end - start);
}

// The guest answered `command`, and not by giving up on waiting.
bool Done(const std::string& answer, const std::string& command) {
  return answer.rfind(command + " ", 0) == 0 && answer.find(" timeout") == std::string::npos;
}

class DriversTest : public testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    // The guest prints the kernel's messages, then "@@ log end".
    if (console && qemu && qemu->Running()) Ask("log end");
    std::printf("--- guest console\n%s\n", console ? console->Received().c_str() : "");
    std::printf("--- UART simulator\n%s\n", uartTrace ? uartTrace->Received().c_str() : "");
    std::printf("--- USB simulator\n%s\n", usbTrace ? usbTrace->Received().c_str() : "");
    if (qemu) std::printf("--- QEMU\n%s%s\n", qemu->Out().c_str(), qemu->Err().c_str());
  }

  // Sends `command` to the guest and returns its answer (the line after "@@ "), or "" when none
  // comes within `timeout`.
  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = 10s) {
    const std::size_t from = console->Received().size();
    console->Send(command + "\n");
    const std::string start = "@@ " + command;
    std::size_t at = std::string::npos;
    const bool answered = console->WaitUntil(
        [&] {
          at = console->Received().find(start, from);
          return at != std::string::npos && console->Received().find('\n', at) != std::string::npos;
        },
        timeout);
    if (!answered) return "";
    std::string answer = console->Received().substr(at + 3);
    answer.resize(answer.find('\n'));
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
  }

  // A command on QEMU's monitor; returns what it printed (after echoing the command) up to its
  // next prompt.
  std::string Monitor(const std::string& command) {
    const std::size_t from = monitor->Received().size();
    monitor->Send(command + "\n");
    const std::string prompt = "(qemu) ";
    monitor->WaitUntil(
        [&] {
          return monitor->Received().find(prompt, from + command.size()) != std::string::npos;
        },
        10s);
    return monitor->Received().substr(from);
  }

  // Clock ticks of CPU the simulator in `role` has used.
  long Ticks(const std::string& role) {
    const std::string answer = Ask("cpu " + role);
    const std::string prefix = "cpu " + role + " ";
    return answer.rfind(prefix, 0) == 0 ? std::stol(answer.substr(prefix.size())) : -1;
  }

  ScratchDir dir;
  std::unique_ptr<ChildProcess> qemu;
  std::unique_ptr<Stream> console;
  std::unique_ptr<Stream> uartTrace;
  std::unique_ptr<Stream> usbTrace;
  std::unique_ptr<Stream> monitor;
};

TEST_F(DriversTest, UartAndUsbAdapterAnswerAndTheAdapterComesBack) {
  ASSERT_EQ(access(QEMU_EXE, X_OK), 0)
      << QEMU_EXE << " is missing: scripts/setup.sh --test installs qemu-system-x86";
  const std::string kernel = std::string(GUEST_DIR) + "/vmlinuz";
  const std::string initramfs = std::string(GUEST_DIR) + "/initramfs.cpio";
  ASSERT_EQ(access(initramfs.c_str(), R_OK), 0)
      << initramfs << " is missing: the drivers_guest test makes it (tests/drivers/make_guest.sh)";
  const auto started = Clock::now();

  // ttyS0: console and questions; ttyS1: the UART line; ttyS2, ttyS3: the two traces. QEMU
  // waits for a client on each socket before it starts the guest, so that nothing is lost.
  const auto socket = [&](const std::string& id) {
    return "socket,id=" + id + ",path=" + (dir / id) + ",server=on,wait=on";
  };
  // KVM hangs at boot on these machines; TCG boots the guest in seconds.
  std::vector<std::string> argv = {
      QEMU_EXE,      "-accel",          "tcg",      "-m",   "256",
      "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot"};
  const auto add = [&](std::initializer_list<std::string> args) { argv.insert(argv.end(), args); };
  add({"-kernel", kernel, "-initrd", initramfs});
  add({"-append", "console=ttyS0,115200 loglevel=1 panic=-1"});
  add({"-chardev", socket("control"), "-serial", "chardev:control"});
  add({"-chardev", "pty,id=uart", "-serial", "chardev:uart"});
  add({"-chardev", socket("trace-uart"), "-serial", "chardev:trace-uart"});
  add({"-chardev", socket("trace-usb"), "-serial", "chardev:trace-usb"});
  add({"-device", "qemu-xhci", "-chardev", "pty,id=u1", "-device", "usb-serial,chardev=u1,id=us1"});
  add({"-monitor", "unix:" + (dir / "monitor") + ",server=on,wait=off"});
  qemu = std::make_unique<ChildProcess>(argv);
  console = Connect(dir / "control", *qemu);
  uartTrace = Connect(dir / "trace-uart", *qemu);
  usbTrace = Connect(dir / "trace-usb", *qemu);
  ASSERT_TRUE(console && uartTrace && usbTrace) << "QEMU did not start";
  // QEMU's usb-serial is plugged in only while someone holds the other end of its line.
  const auto uart = OpenLine(PtyOf(*qemu, "uart"));
  const auto usb = OpenLine(PtyOf(*qemu, "u1"));
  ASSERT_TRUE(uart && usb) << "no pseudo-terminal for a line";
  console->WaitUntil(
      [&] {
        const std::string& text = console->Received();
        return text.find("@@ ready") != std::string::npos ||
               text.find("@@ error") != std::string::npos;
      },
      60s);
  ASSERT_NE(console->Received().find("@@ ready"), std::string::npos) << "the guest did not come up";
  const double ready = SecondsSince(started);
  monitor = Connect(dir / "monitor", *qemu);
  ASSERT_TRUE(monitor && monitor->WaitFor("(qemu) ", 10s)) << "no monitor";

  // The first query on each line, at once.
  const std::string first = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  const std::string second = ReaderTrace(0, 0x70, 0) + ReplyTrace(kSecondReply);
  uart->Send(kQuery);
  usb->Send(kQuery);
  EXPECT_EQ(uart->Take(20), kFirstReply);
  EXPECT_EQ(usb->Take(20), kFirstReply);
  const auto replied = Clock::now();
  EXPECT_TRUE(uartTrace->WaitFor(first, 10s));
  EXPECT_TRUE(usbTrace->WaitFor(first, 10s));
  EXPECT_EQ(uartTrace->Received(), first);
  EXPECT_EQ(usbTrace->Received(), first);

  // Once the pause is over, the adapter is pulled out.
  const std::string idle = Ask("idle usb", 40s);
  EXPECT_TRUE(Done(idle, "idle usb")) << idle;
  // Less than the pause by the moments the reply took to reach us and be taken.
  EXPECT_GE(SecondsSince(replied), 14.5) << "the simulator took the line again in its pause";
  const double paused = SecondsSince(started);
  const std::string unplugged = Monitor("device_del us1");
  EXPECT_EQ(unplugged.find("Error"), std::string::npos) << unplugged;

  // Away: the simulator lets the device go, then uses no CPU and prints nothing.
  const std::string away = Ask("away usb");
  EXPECT_TRUE(Done(away, "away usb")) << away;
  const long ticksBefore = Ticks("usb");
  const std::size_t traced = usbTrace->Received().size();
  usbTrace->WaitUntil([&] { return usbTrace->Received().size() != traced; }, 2s);
  const long ticksAfter = Ticks("usb");
  EXPECT_GE(ticksBefore, 0);
  EXPECT_GE(ticksAfter, ticksBefore);
  EXPECT_LT(ticksAfter - ticksBefore, 10) << "clock ticks of CPU in 2 s away";
  EXPECT_EQ(usbTrace->Received(), first);
  const std::string held = Ask("fds usb");
  EXPECT_TRUE(Done(held, "fds usb") && held.find("ttyUSB") == std::string::npos) << held;

  // Plugged back in: set up again, and the run goes on with its second reply.
  const std::string plugged = Monitor("device_add usb-serial,chardev=u1,id=us1");
  EXPECT_EQ(plugged.find("Error"), std::string::npos) << plugged;
  const std::string back = Ask("back usb", 40s);
  EXPECT_TRUE(Done(back, "back usb")) << back;
  const double replugged = SecondsSince(started);
  usb->Send(kQuery);
  EXPECT_EQ(usb->Take(20), kSecondReply);
  EXPECT_TRUE(usbTrace->WaitFor(first + second, 10s));
  EXPECT_EQ(usbTrace->Received(), first + second);

  // The UART line, left alone meanwhile, gives its own second reply.
  const std::string uartIdle = Ask("idle uart", 40s);
  EXPECT_TRUE(Done(uartIdle, "idle uart")) << uartIdle;
  uart->Send(kQuery);
  EXPECT_EQ(uart->Take(20), kSecondReply);
  EXPECT_TRUE(uartTrace->WaitFor(first + second, 10s));
  EXPECT_EQ(uartTrace->Received(), first + second);

  // Nothing more on either line.
  EXPECT_EQ(uart->TakeUntilQuiet(200ms), Bytes{});
  EXPECT_EQ(usb->TakeUntilQuiet(200ms), Bytes{});
  std::printf(
      "guest ready %.1f s, pause over %.1f s, adapter back %.1f s, done %.1f s; "
      "away: %s; CPU ticks away: %ld; back: %s\n",
      ready, paused, replugged, SecondsSince(started), away.c_str(), ticksAfter - ticksBefore,
      back.c_str());
}

}  // namespace
