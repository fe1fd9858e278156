#include "serial/line_life.h"

namespace {

bool SameOwners(const DeviceSnapshot& lost, const DeviceSnapshot& now) {
  if (now.node.owner != lost.node.owner) return false;
  for (const NodeMark& link : now.links) {
    bool known = link.owner == lost.node.owner;
    for (const NodeMark& was : lost.links) known = known || link.owner == was.owner;
    if (!known) return false;
  }
  return true;
}

// The same links: a link made anew is another inode, or made at another time, or was seen
// being made (a filesystem whose times are whole seconds can give a link made in the same
// second its predecessor's inode and time).
bool SameLinks(const DeviceSnapshot& lost, const DeviceSnapshot& now) {
  if (now.madeAnew || now.links.size() != lost.links.size()) return false;
  for (std::size_t i = 0; i < now.links.size(); ++i) {
    if (now.links[i].inode != lost.links[i].inode || now.links[i].made != lost.links[i].made) {
      return false;
    }
  }
  return true;
}

// A pseudo-terminal made after the link that names it: the link was made for another. A link
// to a folder on the way (made anew, it may be newer than any terminal) says nothing of it.
bool NewerThanItsLink(const DeviceSnapshot& now) {
  if (!now.reusedNumber || now.linksPastNamer >= now.links.size()) return false;
  return now.node.made > now.links[now.links.size() - 1 - now.linksPastNamer].made;
}

}  // namespace

ReconnectDecision DecideReconnect(const DeviceSnapshot& lost, const DeviceSnapshot& now) {
  if (!now.present) return ReconnectDecision::Missing;
  if (!SameOwners(lost, now)) return ReconnectDecision::WrongOwner;
  // The very pair that was lost, still there (its line was hung up from its own side, by
  // vhangup), is the line back.
  if (now.lostDeviceStillThere) return ReconnectDecision::SameDevice;
  // Otherwise any link on the way made anew (socat started again, a udev rule run again) is
  // the line back, whatever number it now leads to, if that number's terminal is no newer.
  if (now.reusedNumber && now.device == lost.device && SameLinks(lost, now)) {
    return ReconnectDecision::StalePty;
  }
  if (NewerThanItsLink(now)) return ReconnectDecision::StalePty;
  return ReconnectDecision::SameDevice;
}

bool RidesOutHangUp(const LineLife& life, bool unlimitedWait) {
  return unlimitedWait && !life.name.empty();
}

void WaitForLine(LineLife& life, const ReconnectOps& ops) {
  for (;;) {
    ops.waitForChange(life.reopenInterval);
    const DeviceSnapshot seen = ops.probe();
    if (DecideReconnect(life.taken, seen) != ReconnectDecision::SameDevice) continue;
    if (ops.open(seen) != 0) continue;
    // Probed again once opened, so that what is kept is never older than the line: links made
    // anew in between are then the ones a later loss is decided against.
    // Never a snapshot that someone else's link has crept into, though.
    const DeviceSnapshot after = ops.probe();
    const bool sameLine = after.device == seen.device && after.node.inode == seen.node.inode;
    const ReconnectDecision kept = DecideReconnect(life.taken, after);
    const bool keepsAfter =
        sameLine && kept != ReconnectDecision::Missing && kept != ReconnectDecision::WrongOwner;
    life.taken = keepsAfter ? after : seen;
    for (const std::int32_t code : ops.reapply()) {
      if (life.reportRefusal != nullptr) life.reportRefusal(code);
    }
    return;
  }
}
