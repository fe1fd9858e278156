#include "tools/gatewaysim-run/line/wire_pace.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

Clock::time_point AtNs(std::int64_t ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

bool SameLine(const EndSettings& a, const EndSettings& b) {
  return a.outSpeed == b.outSpeed && a.inSpeed == b.inSpeed && a.stopBits == b.stopBits &&
         a.rtscts == b.rtscts;
}

// A host at the gateway's settings from the start has nothing to be told; any change after is
// said, back to the gateway's included.
void SayHostSettings(WirePace& pace, Recorder& recorder, const EndSettings& host,
                     const EndSettings& gateway) {
  const std::lock_guard lock(pace.saying);
  if (pace.hostSeen && SameLine(pace.host, host)) return;
  const bool first = !pace.hostSeen;
  pace.hostSeen = true;
  pace.host = host;
  if (first && SameLine(host, gateway)) return;
  LineNote note;
  note.kind = NoteKind::kSettings;
  note.direction = Direction::kToGateway;
  note.first = PackSettings(host.outSpeed, host.stopBits, host.rtscts);
  note.second = PackSettings(gateway.outSpeed, gateway.stopBits, gateway.rtscts);
  RecordNote(recorder, note);
}

// Whether the context's own direction has more to read already.
bool MoreWaiting(const WriteContext& pass) {
  if (pass.relay == nullptr) return false;
  pollfd ready{pass.relay->ends[pass.from], POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

// One chunk on its way: what was sent, at what speeds, and whether what arrived of it has been
// compared with it.
struct Carried {
  Recorder& recorder;
  int from = 0;
  const unsigned char* sent = nullptr;
  std::size_t size = 0;
  std::uint32_t sentAt = 0;
  std::uint32_t readAt = 0;
  bool compared = false;
};

// Notes, once, before the first of what arrived is delivered (what has, and what the receiver
// has read besides), when it is not what was sent.
void CompareArrived(const WireDirection& direction, Carried& carried) {
  if (carried.compared) return;
  carried.compared = true;
  const std::vector<unsigned char>& arrived = direction.arrived;
  const std::vector<UartHeard>& heard = direction.heard;
  bool same = arrived.size() + heard.size() == carried.size;
  for (std::size_t i = 0; same && i < carried.size; ++i) {
    same = (i < arrived.size() ? arrived[i] : heard[i - arrived.size()].byte) == carried.sent[i];
  }
  if (same || carried.size == 0) return;
  LineNote note;
  note.kind = NoteKind::kGarble;
  note.direction = SentFrom(carried.from);
  note.sent = carried.size;
  note.first = carried.sentAt;
  note.second = carried.readAt;
  RecordNote(carried.recorder, note);
}

// Delivers what the receiver has read, each byte at its time (those whose time has come
// together, in one write). It is recorded as one piece just before its last write, so that the
// records have it as one chunk, at its end's time, and before anything the other end sends in
// answer; a sync before then takes what was written so far, which the receiver may have read.
// Told to stop, it delivers the rest at once, as the relay without the wire would have: the
// run's end does not lose what was on its way.
bool DeliverHeard(const WriteContext& pass, WireDirection& direction, Carried& carried) {
  std::vector<UartHeard>& heard = direction.heard;
  CompareArrived(direction, carried);
  WriteContext raw = pass;
  raw.raw = true;
  for (std::size_t next = 0; next < heard.size();) {
    const bool stopping = RelayWaitUntil(pass, AtNs(heard[next].at), false) == RelayWaited::kStop;
    const std::int64_t now = NowNs();
    const std::size_t first = direction.arrived.size();
    do {
      direction.arrived.push_back(heard[next].byte);
    } while (++next < heard.size() && (stopping || heard[next].at <= now));
    RecordDelivering(carried.recorder, SentFrom(carried.from), &direction.arrived[first],
                     direction.arrived.size() - first, next == heard.size());
    if (!RelayWrite(raw, &direction.arrived[first], direction.arrived.size() - first) || stopping) {
      if (next != heard.size()) ForgetDelivering(carried.recorder, SentFrom(carried.from));
      heard.clear();
      return false;
    }
  }
  heard.clear();
  return true;
}

// Reads both ends' settings as the bytes pass, says the host's when they are news, and sets the
// direction's line up for them; false when an end is gone (and has none).
bool TakeSettings(WirePace& pace, Recorder& recorder, const WriteContext& pass, EndSettings& sender,
                  EndSettings& receiver) {
  const int from = pass.from;
  const int senderEnd = pass.relay != nullptr ? pass.relay->ends[from] : -1;
  if (!ReadEndSettings(senderEnd, sender) || !ReadEndSettings(pass.to, receiver)) return false;
  SayHostSettings(pace, recorder, from == 1 ? sender : receiver, from == 1 ? receiver : sender);
  UartSetUp(pace.directions[from].line, UartSender{sender.outSpeed, sender.stopBits},
            UartReceiver{receiver.inSpeed, receiver.inpck, receiver.ignpar, receiver.ignbrk,
                         receiver.brkint},
            NowNs());
  return true;
}

}  // namespace

bool PaceOnWire(WirePace& pace, Recorder& recorder, const WriteContext& pass,
                const unsigned char* data, std::size_t size, const std::uint32_t* idleBefore) {
  const int from = pass.from;
  WireDirection& direction = pace.directions[from];
  EndSettings sender;
  EndSettings receiver;
  // An end that is gone has no settings: what is for it is lost as the plain relay loses it.
  if (!TakeSettings(pace, recorder, pass, sender, receiver)) return RelayWrite(pass, data, size);
  const std::int64_t now = NowNs();
  const std::int64_t notBefore = direction.nextReadyAt >= 0 ? direction.nextReadyAt : now;
  direction.nextReadyAt = -1;
  for (std::size_t i = 0; i < size; ++i) {
    UartSend(direction.line, data[i], notBefore, idleBefore != nullptr ? idleBefore[i] : 0);
  }
  direction.arrived.clear();
  Carried carried{recorder, from, data, size, sender.outSpeed, receiver.inSpeed};
  UartHear(direction.line, UartFreeAtNs(direction.line), direction.heard);
  bool going = DeliverHeard(pass, direction, carried);
  // A frame the receiver is still reading is decided by what comes next on the line: the next
  // chunk, if it comes in time, else the idle line.
  for (std::int64_t decided = 0; going && UartWaiting(direction.line, decided);) {
    const RelayWaited waited = RelayWaitUntil(pass, AtNs(decided), true);
    if (waited == RelayWaited::kStop) {
      // The line idles from here: what the receiver makes of it goes at once.
      UartHear(direction.line, decided, direction.heard);
      DeliverHeard(pass, direction, carried);
      going = false;
    }
    if (waited != RelayWaited::kDue) {
      direction.nextReadyAt = NowNs();
      break;
    }
    UartHear(direction.line, decided, direction.heard);
    going = DeliverHeard(pass, direction, carried);
  }
  if (going && direction.nextReadyAt < 0 && MoreWaiting(pass)) direction.nextReadyAt = 0;
  return going;
}

void PaceIdleFrames(WirePace& pace, Recorder& recorder, const WriteContext& pass,
                    std::uint64_t frames) {
  WireDirection& direction = pace.directions[pass.from];
  EndSettings sender;
  EndSettings receiver;
  if (!TakeSettings(pace, recorder, pass, sender, receiver)) return;
  UartIdle(direction.line, frames, direction.nextReadyAt >= 0 ? direction.nextReadyAt : NowNs());
  direction.nextReadyAt = -1;
}
