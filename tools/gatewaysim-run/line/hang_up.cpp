#include "tools/gatewaysim-run/line/hang_up.h"

#include <algorithm>
#include <chrono>
#include <utility>

bool HangUpHostLine(NullModem& modem, const RepointLink& repoint, long ms, const WriteContext& pass,
                    std::uint64_t& lostWhileDown) {
  const bool linked = static_cast<bool>(repoint);
  // While the line is down the link names nothing: the old number may go to another program.
  if (linked) repoint(kLineDown);
  HangUpHostEnd(modem);
  if (ms < 0) return true;
  // What the simulator sends meanwhile is lost, as on a dead line: it is read and thrown away,
  // not held for the line that comes back.
  WriteContext down = pass;
  down.drop = modem.relay.ends[0];
  down.dropped = &lostWhileDown;
  if (!RelayPause(down, std::chrono::milliseconds(ms))) return false;
  // A line that cannot be made stays down; the relay stops only when told to.
  if (!BringBackHostEnd(modem, !linked, down)) return linked;
  if (linked) repoint(modem.hostEnd);
  return true;
}

std::size_t WaitForHostToTake(const NullModem& modem, const WriteContext& pass) {
  // A host that reads takes it at once, and one that does not read cannot hold the fault up for
  // long.
  constexpr std::chrono::seconds kHostTakes{1};
  const auto end = std::chrono::steady_clock::now() + kHostTakes;
  // Nothing tells when the host has read: looked at after rests that start short and grow.
  auto rest = std::chrono::milliseconds(1);
  for (;;) {
    const std::size_t unread = HostUnread(modem);
    if (unread == 0 || std::chrono::steady_clock::now() >= end) return unread;
    if (!RelayPause(pass, rest)) return unread;
    rest = std::min(rest * 2, std::chrono::milliseconds(20));
  }
}

HostLineActions HostLineHangUps(NullModem& modem, RepointLink repoint) {
  HostLineActions actions;
  actions.hangUp = [&modem, repoint = std::move(repoint)](long ms, const WriteContext& pass,
                                                          std::uint64_t& lostWhileDown) {
    return HangUpHostLine(modem, repoint, ms, pass, lostWhileDown);
  };
  actions.hostTakes = [&modem](const WriteContext& pass) { return WaitForHostToTake(modem, pass); };
  return actions;
}
