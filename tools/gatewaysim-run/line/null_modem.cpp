#include "tools/gatewaysim-run/line/null_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/gatewaysim-run/line/line_going.h"

namespace {

// Waits until the host's old number may be free: its terminal gone, or, where no watch can be
// had, a rest. False when `pass` says the relay is stopping first.
bool AwaitOldNumber(NullModem& modem, bool first, const WriteContext& pass) {
  // Where no watch can be had, the number is looked at again at this pace.
  constexpr std::chrono::milliseconds kLookAgain{100};
  // A watch hears of the going, however long the host holds the line: the wait needs no end.
  constexpr std::chrono::hours kForAsLongAsItTakes{24};
  if (!modem.oldHostEnd.Valid()) return first || RelayPause(pass, kLookAgain);
  while (!TerminalGone(modem.oldHostEnd.Get())) {
    if (!RelayPauseUntil(pass, modem.oldHostEnd.Get(), kForAsLongAsItTakes)) return false;
  }
  modem.oldHostEnd.Reset();
  return true;
}

void TakeHostPair(NullModem& modem, PtyEnds pair) {
  const int master = pair.master.Get();
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  modem.hostEnd = pair.slaveName;
  modem.pairs[1] = std::move(pair);
  ReplaceRelayEnd(modem.relay, 1, master);
  // A watch that was never started, or cannot be made, leaves the line as a host leaves it: all
  // else goes on as it would without it.
  WatchLine(modem.exclusive, modem.hostEnd, modem.pairs[1].slave.Get());
}

bool LowerNumber(const std::string& device, const std::string& than) {
  return device.size() < than.size() || (device.size() == than.size() && device < than);
}

enum class Remade { kBack, kLookAgain, kCannot };

// With `sameName`, makes pairs up to the old number: a lower number than the old one is free,
// and held, so that the next pair gets another, then let go; a higher one says another program
// has the old number now.
Remade MakePairsUpToOldNumber(NullModem& modem, bool sameName) {
  std::vector<PtyEnds> lower;
  for (;;) {
    PtyEnds pair;
    std::string error;
    if (!OpenPtyEnds(pair, PtySlave::kLine, error)) {
      return sameName ? Remade::kLookAgain : Remade::kCannot;
    }
    if (!sameName || pair.slaveName == modem.hostEnd) {
      TakeHostPair(modem, std::move(pair));
      return Remade::kBack;
    }
    if (!LowerNumber(pair.slaveName, modem.hostEnd)) return Remade::kLookAgain;
    lower.push_back(std::move(pair));
  }
}

}  // namespace

bool OpenNullModem(NullModem& modem, std::string& error, RelayDeliver deliver, RelayFilter filter) {
  // Raw, so that nothing is echoed or changed before a program sets the line up; the host's at
  // the gateway's speed besides, for a host that sets nothing.
  if (!OpenPtyEnds(modem.pairs[0], PtySlave::kRaw, error) ||
      !OpenPtyEnds(modem.pairs[1], PtySlave::kLine, error)) {
    return false;
  }
  modem.simulatorEnd = modem.pairs[0].slaveName;
  modem.hostEnd = modem.pairs[1].slaveName;
  modem.relay.deliver = std::move(deliver);
  modem.relay.filter = std::move(filter);
  // The master's packet mode reports a change of the slave's settings only while the slave's
  // lflag has EXTPROC, which a raw line never looks at: the simulator's set-up is then heard
  // as it happens, with no look now and then.
  const int slave = modem.pairs[0].slave.Get();
  termios settings{};
  int on = 1;
  if (::tcgetattr(slave, &settings) == 0) {
    settings.c_lflag |= EXTPROC;
    ::tcsetattr(slave, TCSANOW, &settings);
  }
  ::ioctl(modem.pairs[0].master.Get(), TIOCPKT, &on);
  return true;
}

bool AwaitSimulatorEndChange(const NullModem& modem, int alsoWake,
                             std::chrono::microseconds limit) {
  const int master = modem.pairs[0].master.Get();
  pollfd ready[2] = {{master, POLLPRI, 0}, {alsoWake, POLLIN, 0}};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>((limit - seconds).count() * 1000)};
  if (::ppoll(ready, 2, &wait, nullptr) <= 0) return false;
  if ((ready[0].revents & POLLPRI) != 0) {
    // In packet mode a read gives the report alone, one byte, and leaves the data queued.
    unsigned char report = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(master, &report, 1);
  }
  return true;
}

bool StartNullModemRelay(NullModem& modem, std::string& error) {
  int off = 0;
  ::ioctl(modem.pairs[0].master.Get(), TIOCPKT, &off);
  return StartRelay(modem.relay, modem.pairs[0].master.Get(), modem.pairs[1].master.Get(), error,
                    std::move(modem.relay.deliver), std::move(modem.relay.filter));
}

bool GiveBackExclusiveHostEnd(NullModem& modem, std::function<void()> cleared, std::string& error) {
  if (!StartExclusiveWatch(modem.exclusive, std::move(cleared), error)) return false;
  if (!WatchLine(modem.exclusive, modem.hostEnd, modem.pairs[1].slave.Get())) {
    error = "cannot watch the host's line " + modem.hostEnd + ": " + std::strerror(errno);
    StopExclusiveWatch(modem.exclusive);
    return false;
  }
  return true;
}

void CloseNullModem(NullModem& modem) {
  StopRelay(modem.relay);
  StopExclusiveWatch(modem.exclusive);
  for (PtyEnds& pair : modem.pairs) {
    pair.master.Reset();
    pair.slave.Reset();
  }
}

bool SimulatorEndConfigured(const NullModem& modem) {
  termios settings{};
  if (::tcgetattr(modem.pairs[0].slave.Get(), &settings) != 0) return false;
  return (settings.c_cflag & CRTSCTS) != 0 && (settings.c_lflag & (ECHO | ICANON)) == 0;
}

std::size_t HostUnread(const NullModem& modem) {
  const int slave = modem.pairs[1].slave.Get();
  // A look at the end pushes on what the kernel still holds on its way there, so that the count
  // has it.
  pollfd readable{slave, POLLIN, 0};
  ::poll(&readable, 1, 0);
  int unread = 0;
  if (::ioctl(slave, FIONREAD, &unread) != 0) return 0;
  return unread > 0 ? static_cast<std::size_t>(unread) : 0;
}

void HangUpHostEnd(NullModem& modem) {
  ReplaceRelayEnd(modem.relay, 1, -1);
  UnwatchLine(modem.exclusive);
  modem.pairs[1].master.Reset();
  // Through our own open, still there: the node has gone with the master.
  modem.oldHostEnd = WatchTerminalGoing(modem.pairs[1].slave.Get());
  modem.pairs[1].slave.Reset();
}

bool BringBackHostEnd(NullModem& modem, bool sameName, const WriteContext& pass) {
  if (!sameName) modem.oldHostEnd.Reset();
  for (bool first = true;; first = false) {
    if (!AwaitOldNumber(modem, first, pass)) return false;
    const Remade remade = MakePairsUpToOldNumber(modem, sameName);
    if (remade != Remade::kLookAgain) return remade == Remade::kBack;
    modem.oldHostEnd = WatchDeviceGoing(modem.hostEnd);
  }
}
