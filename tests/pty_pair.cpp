#include "tests/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/unprivileged.h"
#include "tests/wait_until.h"

PtyPair::PtyPair(Mode mode) {
  std::string error;
  if (!OpenPtyEnds(ends_, PtySlave::kAsMade, error)) throw std::runtime_error(error);
  // Saved before MakeRaw, since SetCooked puts these settings back.
  tcgetattr(ends_.slave.Get(), &cooked_);
  if (mode == Mode::Raw) MakeRaw(ends_.slave.Get());
}

void PtyPair::Send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(Master(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
    done += static_cast<std::size_t>(put);
  }
}

Bytes PtyPair::Receive(std::size_t count, std::chrono::milliseconds timeout) {
  Bytes received;
  bool hungUp = false;
  // Each check waits on the line itself, a slice at a time.
  WaitUntil(
      [&] {
        if (received.size() >= count || hungUp) return true;
        pollfd readable{Master(), POLLIN, 0};
        if (poll(&readable, 1, 5) <= 0) return false;
        std::uint8_t buffer[512];
        // Asks for no more than is still missing, so bytes past `count` stay on the line for the
        // next call.
        const ssize_t got =
            read(Master(), buffer, std::min(sizeof buffer, count - received.size()));
        // A line that has gone ends the wait early, with the bytes that came before.
        if (got <= 0) {
          hungUp = true;
        } else {
          received.insert(received.end(), buffer, buffer + got);
        }
        return received.size() >= count || hungUp;
      },
      timeout, 0ms);
  return received;
}

Bytes PtyPair::ReceiveUntilQuiet(std::chrono::milliseconds quiet) {
  Bytes received;
  for (;;) {
    pollfd readable{Master(), POLLIN, 0};
    // Each arrival starts the quiet time afresh, so a peer that never pauses keeps this from
    // returning.
    if (poll(&readable, 1, static_cast<int>(quiet.count())) <= 0) return received;
    std::uint8_t buffer[512];
    const ssize_t got = read(Master(), buffer, sizeof buffer);
    if (got <= 0) return received;
    received.insert(received.end(), buffer, buffer + got);
  }
}

void PtyPair::SetCooked() const {
  tcsetattr(ends_.slave.Get(), TCSANOW, &cooked_);
}

void PtyPair::SetSpeed(speed_t speed) const {
  termios settings = Settings();
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  tcsetattr(ends_.slave.Get(), TCSANOW, &settings);
}

void PtyPair::ChangeSettings(void (*change)(termios&)) const {
  termios settings = Settings();
  change(settings);
  tcsetattr(ends_.slave.Get(), TCSANOW, &settings);
}

termios PtyPair::Settings() const {
  termios settings{};
  tcgetattr(ends_.slave.Get(), &settings);
  return settings;
}

bool PtyPair::WaitForSettings(bool (*ready)(const termios&), std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return ready(Settings()); }, timeout);
}

int PtyPair::PendingForSlave() const {
  // The kernel hands what the master writes to the slave's queue on a worker of its own, and
  // the count holds only what has reached the queue: a look at the slave first waits for that
  // hand-over when the queue is empty. Without it, bytes on their way read as already taken.
  pollfd readable{ends_.slave.Get(), POLLIN, 0};
  poll(&readable, 1, 0);
  int pending = 0;
  ioctl(ends_.slave.Get(), FIONREAD, &pending);
  return pending;
}

bool PtyPair::WaitForPending(int count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return PendingForSlave() == count; }, timeout);
}

bool PtyPair::LockHandshakingOff() const {
  // A bit set in this structure locks the same bit of the line's settings; the zeroed rest stays
  // free to change.
  termios locked{};
  locked.c_cflag = CRTSCTS;  // held as it is now: off
  return ioctl(ends_.slave.Get(), TIOCSLCKTRMIOS, &locked) == 0;
}

void PtyPair::CloseMaster() {
  ends_.master.Reset();
}

void PtyPair::GiveToUnprivileged() const {
  GiveToNobody(ends_.slaveName);
}

bool LineConfigured(const termios& settings) {
  return (settings.c_cflag & CRTSCTS) != 0 && (settings.c_lflag & (ECHO | ICANON)) == 0;
}

std::string SettingsChanged(const termios& before, const termios& after) {
  std::string changed;
  const auto differs = [&](bool different, const char* name) {
    if (!different) return;
    if (!changed.empty()) changed += ' ';
    changed += name;
  };
  // Linux keeps the speed in c_cflag as well, so going from 9600 to 19200 gives "speed c_cflag".
  differs(
      cfgetispeed(&before) != cfgetispeed(&after) || cfgetospeed(&before) != cfgetospeed(&after),
      "speed");
  differs(before.c_iflag != after.c_iflag, "c_iflag");
  differs(before.c_oflag != after.c_oflag, "c_oflag");
  differs(before.c_cflag != after.c_cflag, "c_cflag");
  differs(before.c_lflag != after.c_lflag, "c_lflag");
  differs(before.c_cc[VMIN] != after.c_cc[VMIN], "VMIN");
  differs(before.c_cc[VTIME] != after.c_cc[VTIME], "VTIME");
  return changed;
}

void MakePairsUntilTheNumberReturns(const std::string& slavePath, PtyPair::Mode mode,
                                    std::vector<std::unique_ptr<PtyPair>>& held) {
  // The 5 s deadline ends the search too, so the caller must check the last pair's path.
  WaitUntil(
      [&] {
        held.push_back(std::make_unique<PtyPair>(mode));
        return held.back()->SlavePath() == slavePath || held.size() >= 100;
      },
      5s, 10ms);
}

// With perSecond 50 a step is 20000 microseconds; it must be above zero, since it divides. The
// thread can use the flag and the counter at once because thread_ is declared after them.
PtyChurn::PtyChurn(int perSecond)
    : thread_([this, perSecond] {
        const auto step = std::chrono::microseconds(1000000 / perSecond);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
          UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
          if (master.Valid() && grantpt(master.Get()) == 0 && unlockpt(master.Get()) == 0) {
            ++made_;
          }
          // Counted from the last due time, not from now, so a slow round is made up by the ones
          // after it.
          next += step;
          std::this_thread::sleep_until(next);
        }
      }) {}

PtyChurn::~PtyChurn() {
  // The thread looks at the flag only between sleeps, so the join can last about one step.
  stop_ = true;
  thread_.join();
}
