// The line's life once it is open: a line opened by name that hangs up is closed, probed for
// again under its name, decided on (is what the name stands for now plausibly the line we
// lost?), opened and given every setting again. The reconnect policy is here and is the same on
// every platform; its operations (probe, open, reapply, wait for a change) are each platform's,
// handed in as a record of functions, so that the policy can be tried against made-up ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class LineState : std::uint8_t {
  Closed,  // never opened, or closed
  Open,    // held, and ours to read and write
  Away,    // opened by name, then hung up: closed, and looked for under its name
};

// One step on the way from a name to its device: a link, or the device itself.
struct NodeMark {
  std::uint64_t inode = 0;
  // When it was made, in ns. A link's: its birth time where the filesystem keeps one (so that
  // touching a link does not make it new), else its last change; a link made anew may get the
  // inode number its predecessor freed, but not its time. A pseudo-terminal's: the earliest of
  // its times, which its filesystem sets at its birth and only moves forwards (0 for other
  // devices).
  std::int64_t made = 0;
  std::uint32_t owner = 0;
  bool operator==(const NodeMark&) const = default;
};

// What a name stands for at one probe, without opening anything: the path to the device and
// the device's identity.
struct DeviceSnapshot {
  bool present = false;  // the name leads to a character device
  // The device's number goes to the next comer once its line is gone (a pseudo-terminal's
  // does): that same number under the same links is stale, the lost line's number and not its
  // return.
  bool reusedNumber = false;
  std::vector<NodeMark> links;  // every link followed, in order, links to folders included
  // How many of `links` come after the one that names the device (links to folders on the way
  // of its target, as `ttyGW -> pts/3` with `pts -> /dev/pts`): links.size() when no link
  // names it, the name itself does.
  std::size_t linksPastNamer = 0;
  // A link on the way was seen made (created, or renamed into place) while the line was away:
  // the surest sign of a link made anew, where a filesystem's times are too coarse to show it.
  bool madeAnew = false;
  // The lost line's own device is still there (a pair hung up from its own side, by vhangup,
  // lives on), not merely another under its number.
  bool lostDeviceStillThere = false;
  std::uint64_t device = 0;  // the device's number
  NodeMark node;             // the device's own inode, owner and (a pseudo-terminal's) birth
};

// What a reconnect makes of a snapshot of the lost line's name.
enum class ReconnectDecision : std::uint8_t {
  Missing,     // nothing usable under the name yet
  StalePty,    // a pseudo-terminal that is no longer the line: its number's next comer
  WrongOwner,  // someone else's: links or device owned by others than the lost line's
  SameDevice,  // plausibly the line that was lost
};

// The rule for a line that comes back: the device is owned by the same user as when the line
// was taken, and every link on the way by one of the users who owned the links or the device
// then (so nobody else can put their terminal, or a link to it, behind the name); and it is not
// stale. A pseudo-terminal is stale when it is another under the lost one's number behind the
// very links that led to that one, or when it is newer than the link that names it (ties
// allowed), whatever links to folders lie on the way after that one: a link is made for a
// terminal that is there, so a terminal made after its link took a number that the link's own
// terminal freed (socat started again, then killed again).
ReconnectDecision DecideReconnect(const DeviceSnapshot& lost, const DeviceSnapshot& now);

// How a platform probes for, opens and sets up a line that hung up.
struct ReconnectOps {
  // A snapshot of what the name stands for now.
  std::function<DeviceSnapshot()> probe;
  // Opens what `seen` saw, for this process alone, and sets it raw: 0, or the error. It fails
  // when the name no longer leads to the very device seen.
  std::function<std::int32_t(const DeviceSnapshot& seen)> open;
  // Reapplies the line's settings to the line opened; returns the code of each step it refused.
  std::function<std::vector<std::int32_t>()> reapply;
  // Blocks for at most `interval`, or less when the name may have changed.
  std::function<void(std::chrono::milliseconds interval)> waitForChange;
};

// What the port keeps of its line's life.
struct LineLife {
  // The name the line was opened by; empty for a line that never comes back (a pseudo-terminal
  // pair of our own).
  std::string name;
  DeviceSnapshot taken;  // what the name stood for when the line was last opened
  std::chrono::milliseconds reopenInterval{100};
  // Hears of each setting a line that came back refused, as a refused step at start-up is heard
  // of; nullptr to hear nothing.
  void (*reportRefusal)(std::int32_t code) = nullptr;
};

// Whether a hang-up of this line is waited out: only a line opened by name, by a read that may
// wait for as long as it takes.
bool RidesOutHangUp(const LineLife& life, bool unlimitedWait);

// Blocks until the line is back and opened, quietly, then gives it every setting, reports each
// refused step once and returns: a line that refuses a setting is used all the same, as it is
// at start-up.
void WaitForLine(LineLife& life, const ReconnectOps& ops);
