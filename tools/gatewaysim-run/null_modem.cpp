#include "tools/gatewaysim-run/null_modem.h"

#include <fcntl.h>
#include <termios.h>

#include <chrono>
#include <utility>
#include <vector>

bool OpenNullModem(NullModem& modem, std::string& error, RelayObserver observer,
                   RelayFilter filter) {
  // Raw, so that nothing is echoed or changed before a program sets the line up.
  if (!OpenPtyEnds(modem.pairs[0], PtySlave::kRaw, error) ||
      !OpenPtyEnds(modem.pairs[1], PtySlave::kRaw, error)) {
    return false;
  }
  modem.simulatorEnd = modem.pairs[0].slaveName;
  modem.hostEnd = modem.pairs[1].slaveName;
  return StartRelay(modem.relay, modem.pairs[0].master.Get(), modem.pairs[1].master.Get(), error,
                    std::move(observer), std::move(filter));
}

void CloseNullModem(NullModem& modem) {
  StopRelay(modem.relay);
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

void HangUpHostEnd(NullModem& modem) {
  modem.relay.ends[1] = -1;
  modem.pairs[1].master.Reset();
  modem.pairs[1].slave.Reset();
}

bool BringBackHostEnd(NullModem& modem, bool sameName, const RelayPass& pass) {
  // While the host holds its open of the old pair, its number stays taken: look again now and
  // then.
  constexpr std::chrono::milliseconds kLookAgain{10};
  for (;;) {
    std::vector<PtyEnds> others;
    for (;;) {
      PtyEnds pair;
      std::string error;
      if (!OpenPtyEnds(pair, PtySlave::kRaw, error)) {
        if (!sameName) return false;
        break;
      }
      if (!sameName || pair.slaveName == modem.hostEnd) {
        const int master = pair.master.Get();
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        modem.hostEnd = pair.slaveName;
        modem.pairs[1] = std::move(pair);
        modem.relay.ends[1] = master;
        return true;
      }
      // A lower number than the old one is free: hold it, so that the next pair gets another.
      // A higher one says the old is still taken.
      const bool lower =
          pair.slaveName.size() < modem.hostEnd.size() ||
          (pair.slaveName.size() == modem.hostEnd.size() && pair.slaveName < modem.hostEnd);
      if (!lower) break;
      others.push_back(std::move(pair));
    }
    others.clear();
    if (!RelayPause(pass, kLookAgain)) return false;
  }
}
