#include "tests/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

void MakeRaw(int fd) {
  termios settings{};
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tcsetattr(fd, TCSANOW, &settings);
}

}  // namespace

PtyPair::PtyPair(Mode mode) {
  char name[128] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  slavePath_ = name;
  tcgetattr(slave_, &cooked_);
  if (mode == Mode::Raw) MakeRaw(slave_);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void PtyPair::Send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(master_, bytes.data() + done, bytes.size() - done);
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
        pollfd readable{master_, POLLIN, 0};
        if (poll(&readable, 1, 5) <= 0) return false;
        std::uint8_t buffer[512];
        const ssize_t got = read(master_, buffer, std::min(sizeof buffer, count - received.size()));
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
    pollfd readable{master_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(quiet.count())) <= 0) return received;
    std::uint8_t buffer[512];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return received;
    received.insert(received.end(), buffer, buffer + got);
  }
}

void PtyPair::SetCooked() const {
  tcsetattr(slave_, TCSANOW, &cooked_);
}

termios PtyPair::Settings() const {
  termios settings{};
  tcgetattr(slave_, &settings);
  return settings;
}

bool PtyPair::WaitForSettings(bool (*ready)(const termios&), std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return ready(Settings()); }, timeout);
}

int PtyPair::PendingForSlave() const {
  int pending = 0;
  ioctl(slave_, FIONREAD, &pending);
  return pending;
}

bool PtyPair::WaitForPending(int count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return PendingForSlave() == count; }, timeout);
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void PtyPair::GiveToUnprivileged() const {
  GiveToNobody(slavePath_);
}

bool LineConfigured(const termios& settings) {
  return (settings.c_cflag & CRTSCTS) != 0 && (settings.c_lflag & (ECHO | ICANON)) == 0;
}
