#include "tools/gatewaysim-run/null_modem.h"

#include <termios.h>

#include <utility>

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
