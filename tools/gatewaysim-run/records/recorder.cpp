#include "tools/gatewaysim-run/records/recorder.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// What the relay may leave with the recorder before bytes go unrecorded: close to a second of
// a line at 10 MB/s each way, for a machine so busy that the recorder's thread waits its turn;
// a relay at full pseudo-terminal speed outruns it, and what it cannot take is said.
constexpr std::size_t kMostHeld = 16 << 20;
// What is held ready from the start; more is taken only when a burst needs it.
constexpr std::size_t kHeldAtFirst = 1 << 20;
// The batch the recorder waits for, once an event is in, before it takes what is held: a busy
// line costs the relay a wake-up per batch rather than one per piece, a quiet one its record a
// millisecond late.
constexpr std::size_t kBatch = 64 << 10;
constexpr std::chrono::milliseconds kLinger{1};
// A record that dropped starts again once this much is free, not at the first byte of room.
constexpr std::size_t kRoomToResume = 1 << 20;
// Faults waiting for the unit that carries their byte (a long run outside any packet may gather
// many): those beyond are counted on that unit.
constexpr std::size_t kMostNotesWaiting = 256;
// How long a sync waits for a record's reader before what it holds is given up.
constexpr std::chrono::seconds kSyncGrace{1};

enum class EventType : std::uint8_t { kDelivered, kNote, kLost, kSync };

// A held event's head: its time, type, direction and the size of what follows.
struct EventHead {
  std::int64_t micros = 0;
  EventType type = EventType::kDelivered;
  Direction direction = Direction::kToHost;
  std::uint32_t size = 0;
};

std::int64_t MicrosSince(Clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count();
}

int Index(Direction direction) { return static_cast<int>(direction); }

// Under the lock.
void Append(Recorder& recorder, EventType type, Direction direction, const void* data,
            std::size_t size) {
  const EventHead head{MicrosSince(recorder.origin), type, direction,
                       static_cast<std::uint32_t>(size)};
  const auto* bytes = reinterpret_cast<const unsigned char*>(&head);
  recorder.held.insert(recorder.held.end(), bytes, bytes + sizeof head);
  const auto* payload = static_cast<const unsigned char*>(data);
  recorder.held.insert(recorder.held.end(), payload, payload + size);
}

// Bytes not held before are said first, once there is room for the words.
void AppendLost(Recorder& recorder) {
  for (const Direction direction : {Direction::kToHost, Direction::kToGateway}) {
    std::uint64_t& lost = recorder.notHeld[Index(direction)];
    if (lost == 0) continue;
    Append(recorder, EventType::kLost, direction, &lost, sizeof lost);
    lost = 0;
  }
}

// Under the lock; whether the recorder is to be woken.
bool HoldEvent(Recorder& recorder, EventType type, Direction direction, const void* data,
               std::size_t size) {
  const std::size_t before = recorder.held.size();
  const std::size_t room = type == EventType::kDelivered ? kMostHeld : 2 * kMostHeld;
  // Once bytes go unrecorded, so do those after them until the recorder takes what is held:
  // the gap its decoding starts afresh after lies between two batches.
  const bool gap = type == EventType::kDelivered && recorder.notHeld[Index(direction)] > 0;
  if (gap || before + 3 * sizeof(EventHead) + size > room) {
    if (type == EventType::kDelivered) recorder.notHeld[Index(direction)] += size;
    return false;
  }
  AppendLost(recorder);
  Append(recorder, type, direction, data, size);
  return before == 0 || (before < kBatch && recorder.held.size() >= kBatch);
}

// Hands `text`, which `render` makes, to the record, or counts it dropped; a record that
// dropped says so first, once it has room again.
template <typename Render>
void Offer(Recorder& recorder, RecordSink& sink, std::int64_t micros, RecordDrops carries,
           Render render) {
  std::string& text = recorder.scratch;
  const auto count = [&sink, &carries] {
    sink.unsaid.bytes += carries.bytes;
    sink.unsaid.units += carries.units;
    sink.dropped.bytes += carries.bytes;
    sink.dropped.units += carries.units;
    if (sink.form == SinkForm::kCapture) {
      ++sink.framesDropped;
      ++sink.framesUnsaid;
    }
  };
  if (sink.dropping) {
    if (!RecordHasRoom(recorder.writer, sink.outlet, kRoomToResume)) {
      text.clear();
      render(text);
      if (!text.empty()) count();
      return;
    }
    text.clear();
    RenderDropped(sink, recorder.originWallMicros, micros, sink.unsaid, text);
    if (!HandOver(recorder.writer, sink.outlet, text, {})) {
      text.clear();
      render(text);
      if (!text.empty()) count();
      return;
    }
    sink.framesUnsaid = 0;
    sink.unsaid = {};
    sink.dropping = false;
  }
  text.clear();
  render(text);
  if (text.empty()) return;
  if (HandOver(recorder.writer, sink.outlet, text, carries)) {
    sink.framesUnsaid = 0;
    return;
  }
  sink.dropping = true;
  count();
}

template <typename Render>
void OfferAll(Recorder& recorder, std::int64_t micros, RecordDrops lineBytes, RecordDrops units,
              Render render) {
  for (std::size_t i = 0; i < recorder.sinkCount; ++i) {
    RecordSink& sink = recorder.sinks[i];
    // The wire log shows the bytes in its chunk lines, the others in their units.
    const RecordDrops carries = sink.form == SinkForm::kWire ? lineBytes : units;
    Offer(recorder, sink, micros, carries, [&](std::string& out) { render(sink, out); });
  }
}

// The units decoded so far in `direction`, complete at `micros`, each with the faults on its
// bytes.
void EmitUnits(Recorder& recorder, Direction direction, std::int64_t micros) {
  RecorderDirection& way = recorder.directions[Index(direction)];
  for (const StreamUnit& unit : recorder.units) {
    const std::uint64_t end = unit.end + way.lost;
    std::size_t carried = 0;
    while (carried < way.notes.size() && way.notes[carried].delivered < end) ++carried;
    RecordedUnit recorded{direction, micros, unit.begin + way.lost, &unit,
                          std::span(way.notes.data(), carried), 0};
    if (carried == way.notes.size()) recorded.notesNotKept = std::exchange(way.notesNotKept, 0);
    const RecordDrops units{unit.end - unit.begin, 1};
    OfferAll(recorder, micros, {0, 1}, units, [&](RecordSink& sink, std::string& out) {
      RenderUnit(sink, recorder.originWallMicros, recorded, out);
    });
    way.notes.erase(way.notes.begin(), way.notes.begin() + static_cast<std::ptrdiff_t>(carried));
  }
  recorder.units.clear();
}

void CutOff(Recorder& recorder, Direction direction, std::int64_t micros) {
  EndStream(recorder.directions[Index(direction)].decoder, recorder.units);
  EmitUnits(recorder, direction, micros);
}

void TakeDelivered(Recorder& recorder, const EventHead& head, const unsigned char* data) {
  OfferAll(recorder, head.micros, {head.size, 0}, {}, [&](RecordSink& sink, std::string& out) {
    RenderChunk(sink, head.micros, head.direction, data, head.size, out);
  });
  RecorderDirection& way = recorder.directions[Index(head.direction)];
  PushBytes(way.decoder, std::span(data, head.size), recorder.units);
  way.delivered += head.size;
  EmitUnits(recorder, head.direction, head.micros);
}

void TakeNote(Recorder& recorder, std::int64_t micros, const LineNote& note) {
  if (OfTheLine(note.kind)) {
    // Nothing under way crosses a line that went: what came before it ends there.
    CutOff(recorder, Direction::kToGateway, micros);
    CutOff(recorder, Direction::kToHost, micros);
  } else {
    RecorderDirection& way = recorder.directions[Index(note.direction)];
    if (way.notes.size() < kMostNotesWaiting) {
      way.notes.push_back({way.delivered + note.intoNext, micros, note});
    } else {
      ++way.notesNotKept;
    }
  }
  OfferAll(recorder, micros, {}, {}, [&](RecordSink& sink, std::string& out) {
    RenderNote(sink, recorder.originWallMicros, micros, note, out);
  });
}

void TakeLost(Recorder& recorder, std::int64_t micros, Direction direction, std::uint64_t bytes) {
  CutOff(recorder, direction, micros);
  RecorderDirection& way = recorder.directions[Index(direction)];
  way.delivered += bytes;
  way.lost += bytes;
  for (std::size_t i = 0; i < recorder.sinkCount; ++i) {
    RecordSink& sink = recorder.sinks[i];
    sink.dropped.bytes += bytes;
    // Said whatever the record's room: it is what the record has not got.
    recorder.scratch.clear();
    RenderLost(sink, recorder.originWallMicros, micros, direction, bytes, recorder.scratch);
    HandOver(recorder.writer, sink.outlet, recorder.scratch, {}, true);
  }
}

void TakeSync(Recorder& recorder) {
  const std::lock_guard lock(recorder.mutex);
  for (std::size_t i = 0; i < recorder.sinkCount; ++i) {
    recorder.syncTargets[i] = HandedSoFar(recorder.writer, recorder.sinks[i].outlet);
    recorder.syncDrops[i] = recorder.sinks[i].dropped;
  }
  ++recorder.syncsDone;
  recorder.synced.notify_all();
}

void TakeBatch(Recorder& recorder, const std::vector<unsigned char>& batch) {
  for (std::size_t at = 0; at + sizeof(EventHead) <= batch.size();) {
    EventHead head;
    std::memcpy(&head, &batch[at], sizeof head);
    at += sizeof head;
    const unsigned char* payload = batch.data() + at;
    at += head.size;
    switch (head.type) {
      case EventType::kDelivered:
        TakeDelivered(recorder, head, payload);
        break;
      case EventType::kNote: {
        LineNote note;
        std::memcpy(&note, payload, sizeof note);
        TakeNote(recorder, head.micros, note);
        break;
      }
      case EventType::kLost: {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, payload, sizeof bytes);
        TakeLost(recorder, head.micros, head.direction, bytes);
        break;
      }
      case EventType::kSync:
        TakeSync(recorder);
        break;
    }
  }
}

// The end: what is under way is cut off, faults on bytes that never came are said, and each
// record says its end (the capture's statistics, whatever its room: they count what it lost).
void TakeEnd(Recorder& recorder) {
  const std::int64_t micros = MicrosSince(recorder.origin);
  for (const Direction direction : {Direction::kToGateway, Direction::kToHost}) {
    CutOff(recorder, direction, micros);
    RecorderDirection& way = recorder.directions[Index(direction)];
    OfferAll(recorder, micros, {}, {}, [&](RecordSink& sink, std::string& out) {
      RenderLooseNotes(sink, recorder.originWallMicros, direction, way.notes, out);
    });
    way.notes.clear();
  }
  for (std::size_t i = 0; i < recorder.sinkCount; ++i) {
    RecordSink& sink = recorder.sinks[i];
    recorder.scratch.clear();
    if (sink.dropping) {
      RenderDropped(sink, recorder.originWallMicros, micros, sink.unsaid, recorder.scratch);
      sink.framesUnsaid = 0;
    }
    RenderEnd(sink, recorder.originWallMicros, micros, recorder.scratch);
    HandOver(recorder.writer, sink.outlet, recorder.scratch, {}, true);
  }
}

void Record(Recorder& recorder) {
  std::vector<unsigned char> batch;
  batch.reserve(kHeldAtFirst);
  for (bool closing = false; !closing;) {
    {
      std::unique_lock lock(recorder.mutex);
      recorder.heard.wait(lock, [&] { return !recorder.held.empty() || recorder.closing; });
      recorder.heard.wait_for(lock, kLinger, [&] {
        return recorder.held.size() >= kBatch || recorder.closing ||
               recorder.syncsAsked > recorder.syncsDone;
      });
      batch.clear();
      batch.swap(recorder.held);
      closing = recorder.closing;
      // What was not held at the end is said with the rest.
      if (closing) AppendLost(recorder);
      if (closing) batch.insert(batch.end(), recorder.held.begin(), recorder.held.end());
      recorder.held.clear();
    }
    TakeBatch(recorder, batch);
  }
  TakeEnd(recorder);
  const std::lock_guard lock(recorder.mutex);
  recorder.stopped = true;
  recorder.synced.notify_all();
}

}  // namespace

void BeginRecorder(Recorder& recorder) {
  recorder.origin = Clock::now();
  recorder.originWallMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
}

bool RecorderOn(const Recorder& recorder) { return recorder.sinkCount > 0; }

void AddRecord(Recorder& recorder, SinkForm form, int fd, const std::string& what) {
  RecordSink& sink = recorder.sinks[recorder.sinkCount++];
  sink.form = form;
  sink.outlet = AddRecordOutlet(recorder.writer, fd, what, LostWordsOf(form));
}

bool StartRecorder(Recorder& recorder, const LineNames& line, std::string& error) {
  if (!RecorderOn(recorder) || recorder.thread.joinable()) return true;
  for (std::size_t i = 0; i < recorder.sinkCount; ++i) {
    recorder.scratch.clear();
    RenderStart(recorder.sinks[i], recorder.originWallMicros, line, recorder.scratch);
    HandOver(recorder.writer, recorder.sinks[i].outlet, recorder.scratch, {}, true);
  }
  if (!StartRecordWriter(recorder.writer, error)) return false;
  recorder.held.reserve(kHeldAtFirst);
  recorder.thread = std::thread(Record, std::ref(recorder));
  return true;
}

// Waits for the piece that direction `index` is writing, if any, to be handed over: brief, the
// write never waits (the ends are non-blocking).
void AwaitHandOver(const Recorder& recorder, int index) {
  const unsigned seen = recorder.writing[index].load(std::memory_order_acquire);
  if (seen % 2 == 0) return;
  while (recorder.writing[index].load(std::memory_order_acquire) == seen) std::this_thread::yield();
}

long DeliverAndRecord(Recorder& recorder, Direction direction, int to, const unsigned char* data,
                      std::size_t size) {
  if (!RecorderOn(recorder)) return ::write(to, data, size);
  const int self = Index(direction);
  // What this piece answers (the gateway's reply to a query) may have been read off its end
  // between the other direction's write and its hand-over: that hand-over comes first.
  AwaitHandOver(recorder, 1 - self);
  recorder.writing[self].fetch_add(1, std::memory_order_acq_rel);
  const ssize_t put = ::write(to, data, size);
  const int code = errno;
  bool wake = false;
  if (put > 0) {
    const std::lock_guard lock(recorder.mutex);
    wake = HoldEvent(recorder, EventType::kDelivered, direction, data,
                     static_cast<std::size_t>(put));
  }
  recorder.writing[self].fetch_add(1, std::memory_order_acq_rel);
  if (wake) recorder.heard.notify_one();
  errno = code;
  return put;
}

void RecordDelivering(Recorder& recorder, Direction direction, const unsigned char* data,
                      std::size_t size, bool last) {
  if (!RecorderOn(recorder)) return;
  bool wake = false;
  {
    const std::lock_guard lock(recorder.mutex);
    std::vector<unsigned char>& written = recorder.delivering[Index(direction)];
    written.insert(written.end(), data, data + size);
    if (last && !written.empty()) {
      wake = HoldEvent(recorder, EventType::kDelivered, direction, written.data(),
                       written.size());
      written.clear();
    }
  }
  if (wake) recorder.heard.notify_one();
}

void ForgetDelivering(Recorder& recorder, Direction direction) {
  const std::lock_guard lock(recorder.mutex);
  recorder.delivering[Index(direction)].clear();
}

void RecordNote(Recorder& recorder, const LineNote& note) {
  if (!RecorderOn(recorder)) return;
  bool wake = false;
  {
    const std::lock_guard lock(recorder.mutex);
    wake = HoldEvent(recorder, EventType::kNote, note.direction, &note, sizeof note);
  }
  if (wake) recorder.heard.notify_one();
}

std::string SyncRecorder(Recorder& recorder) {
  if (RecorderOn(recorder) && recorder.thread.joinable()) {
    std::uint64_t ticket = 0;
    // A piece written before the request came may not be handed over yet: it is, first.
    AwaitHandOver(recorder, 0);
    AwaitHandOver(recorder, 1);
    {
      const std::lock_guard lock(recorder.mutex);
      // What a wire has delivered of a chunk so far the receiver may have read: it is the
      // chunk's first piece.
      for (const Direction direction : {Direction::kToGateway, Direction::kToHost}) {
        std::vector<unsigned char>& written = recorder.delivering[Index(direction)];
        if (written.empty()) continue;
        HoldEvent(recorder, EventType::kDelivered, direction, written.data(), written.size());
        written.clear();
      }
      ticket = ++recorder.syncsAsked;
      Append(recorder, EventType::kSync, Direction::kToHost, nullptr, 0);
    }
    recorder.heard.notify_one();
    std::unique_lock lock(recorder.mutex);
    recorder.synced.wait(lock,
                         [&] { return recorder.syncsDone >= ticket || recorder.stopped; });
    const auto deadline = Clock::now() + kSyncGrace;
    std::uint64_t targets[kMostOutlets];
    std::copy(std::begin(recorder.syncTargets), std::end(recorder.syncTargets), targets);
    lock.unlock();
    for (std::size_t i = 0; i < recorder.sinkCount; ++i) {
      AwaitWritten(recorder.writer, recorder.sinks[i].outlet, targets[i], deadline);
    }
  }
  std::string text = "{";
  const std::lock_guard lock(recorder.mutex);
  for (std::size_t i = 0; i < recorder.sinkCount; ++i) {
    const RecordDrops lost = GivenUp(recorder.writer, recorder.sinks[i].outlet);
    const RecordDrops& dropped = recorder.syncDrops[i];
    if (i > 0) text += ", ";
    text += std::string("\"") + SinkKey(recorder.sinks[i].form) +
            "\": {\"bytes\": " + std::to_string(dropped.bytes + lost.bytes) +
            ", \"units\": " + std::to_string(dropped.units + lost.units) + "}";
  }
  return text + "}";
}

bool StopRecorder(Recorder& recorder) {
  // A run that ended before its line was made still leaves records that say so whole (a
  // capture Wireshark opens).
  if (RecorderOn(recorder) && !recorder.thread.joinable()) {
    std::string error;
    StartRecorder(recorder, {"gatewaysim-run", "no line was made"}, error);
  }
  if (recorder.thread.joinable()) {
    {
      const std::lock_guard lock(recorder.mutex);
      recorder.closing = true;
    }
    recorder.heard.notify_one();
    recorder.thread.join();
  }
  StopRecordWriter(recorder.writer);
  const std::lock_guard lock(recorder.writer.mutex);
  return !recorder.writer.failed;
}
