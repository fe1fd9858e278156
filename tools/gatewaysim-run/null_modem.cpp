#include "tools/gatewaysim-run/null_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Opens a pair: our master, our open of its slave (raw, so that nothing is echoed or changed
// before a program sets the line up), and the slave's name.
bool OpenPair(int& master, int& slave, std::string& name, std::string& error) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* slaveName = nullptr;
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      (slaveName = ::ptsname(master)) == nullptr) {
    error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  name = slaveName;
  slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    error = "cannot open " + name + ": " + std::strerror(errno);
    return false;
  }
  termios settings{};
  ::tcgetattr(slave, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(slave, TCSANOW, &settings);
  return true;
}

// Writes all of `data` to `fd`, or gives up when the other side is gone.
void WriteAll(int fd, const unsigned char* data, ssize_t size) {
  for (ssize_t done = 0; done < size;) {
    const ssize_t put = ::write(fd, data + done, static_cast<std::size_t>(size - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += put;
  }
}

void Relay(const NullModem& modem) {
  for (;;) {
    pollfd ready[3] = {
        {modem.masters[0], POLLIN, 0}, {modem.masters[1], POLLIN, 0}, {modem.wake[0], POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((ready[i].revents & POLLIN) == 0) continue;
      unsigned char buffer[4096];
      const ssize_t got = ::read(modem.masters[i], buffer, sizeof buffer);
      if (got > 0) WriteAll(modem.masters[1 - i], buffer, got);
    }
  }
}

}  // namespace

bool OpenNullModem(NullModem& modem, std::string& error) {
  if (!OpenPair(modem.masters[0], modem.slaves[0], modem.simulatorEnd, error) ||
      !OpenPair(modem.masters[1], modem.slaves[1], modem.hostEnd, error)) {
    return false;
  }
  if (::pipe2(modem.wake, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  modem.relay = std::thread(Relay, std::cref(modem));
  return true;
}

void CloseNullModem(NullModem& modem) {
  if (modem.relay.joinable()) {
    [[maybe_unused]] const ssize_t ignored = ::write(modem.wake[1], "x", 1);
    modem.relay.join();
  }
  for (int* fd : {&modem.masters[0], &modem.masters[1], &modem.slaves[0], &modem.slaves[1],
                  &modem.wake[0], &modem.wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool SimulatorEndConfigured(const NullModem& modem) {
  termios settings{};
  if (::tcgetattr(modem.slaves[0], &settings) != 0) return false;
  return (settings.c_cflag & CRTSCTS) != 0 && (settings.c_lflag & (ECHO | ICANON)) == 0;
}
