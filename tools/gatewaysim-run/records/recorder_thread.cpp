#include "tools/gatewaysim-run/records/recorder_thread.h"

#include <cstring>
#include <span>
#include <utility>

#include "tools/gatewaysim-run/records/held_events.h"

namespace {

// How long the recorder waits, once an event is in, for a batch (kBatch) to gather: a quiet
// line's record comes this much late.
constexpr std::chrono::milliseconds kLinger{1};
// A record that dropped starts again once this much is free, not at the first byte of room.
constexpr std::size_t kRoomToResume = 1 << 20;
// Faults waiting for the unit that carries their byte (a long run outside any packet may gather
// many): those beyond are counted on that unit.
constexpr std::size_t kMostNotesWaiting = 256;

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
  RecorderDirection& way = recorder.directions[DirectionIndex(direction)];
  for (const StreamUnit& unit : recorder.units) {
    const std::uint64_t end = unit.end + way.lost;
    std::size_t carried = 0;
    while (carried < way.notes.size() && way.notes[carried].delivered < end) ++carried;
    RecordedUnit recorded{
        direction, micros, unit.begin + way.lost, &unit, std::span(way.notes.data(), carried), 0};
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
  EndStream(recorder.directions[DirectionIndex(direction)].decoder, recorder.units);
  EmitUnits(recorder, direction, micros);
}

void TakeDelivered(Recorder& recorder, const EventHead& head, const unsigned char* data) {
  OfferAll(recorder, head.micros, {head.size, 0}, {}, [&](RecordSink& sink, std::string& out) {
    RenderChunk(sink, head.micros, head.direction, data, head.size, out);
  });
  RecorderDirection& way = recorder.directions[DirectionIndex(head.direction)];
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
    RecorderDirection& way = recorder.directions[DirectionIndex(note.direction)];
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
  RecorderDirection& way = recorder.directions[DirectionIndex(direction)];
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
  EventHead head;
  std::span<const unsigned char> payload;
  for (std::size_t at = 0; ReadEvent(batch, at, head, payload);) {
    switch (head.type) {
      case EventType::kDelivered:
        TakeDelivered(recorder, head, payload.data());
        break;
      case EventType::kNote: {
        LineNote note;
        std::memcpy(&note, payload.data(), sizeof note);
        TakeNote(recorder, head.micros, note);
        break;
      }
      case EventType::kLost: {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, payload.data(), sizeof bytes);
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
    RecorderDirection& way = recorder.directions[DirectionIndex(direction)];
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

}  // namespace

void RunRecorder(Recorder& recorder) {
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
