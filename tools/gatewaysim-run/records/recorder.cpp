#include "tools/gatewaysim-run/records/recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "tools/gatewaysim-run/records/held_events.h"
#include "tools/gatewaysim-run/records/recorder_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a sync waits for a record's reader before what it holds is given up.
constexpr std::chrono::seconds kSyncGrace{1};

// Waits for the piece that direction `index` is writing, if any, to be handed over: brief, the
// write never waits (the ends are non-blocking).
void AwaitHandOver(const Recorder& recorder, int index) {
  const unsigned seen = recorder.writing[index].load(std::memory_order_acquire);
  if (seen % 2 == 0) return;
  while (recorder.writing[index].load(std::memory_order_acquire) == seen) std::this_thread::yield();
}

// What a wire has delivered of a chunk so far, which the receiver may have read: handed over
// as the chunk's first piece. Under the lock.
void HoldDelivering(Recorder& recorder) {
  for (const Direction direction : {Direction::kToGateway, Direction::kToHost}) {
    std::vector<unsigned char>& written = recorder.delivering[DirectionIndex(direction)];
    if (written.empty()) continue;
    HoldEvent(recorder, EventType::kDelivered, direction, written.data(), written.size());
    written.clear();
  }
}

// Asks the recorder's thread for a sync, waits for it, then for each record's writer to write
// what it was handed by then, within the grace.
void AwaitSync(Recorder& recorder) {
  std::uint64_t ticket = 0;
  // A piece written before the request came may not be handed over yet: it is, first.
  AwaitHandOver(recorder, 0);
  AwaitHandOver(recorder, 1);
  {
    const std::lock_guard lock(recorder.mutex);
    HoldDelivering(recorder);
    ticket = ++recorder.syncsAsked;
    AppendEvent(recorder, EventType::kSync, Direction::kToHost, nullptr, 0);
  }
  recorder.heard.notify_one();
  std::unique_lock lock(recorder.mutex);
  recorder.synced.wait(lock, [&] { return recorder.syncsDone >= ticket || recorder.stopped; });
  const auto deadline = Clock::now() + kSyncGrace;
  std::uint64_t targets[kMostOutlets];
  std::copy(std::begin(recorder.syncTargets), std::end(recorder.syncTargets), targets);
  lock.unlock();
  for (std::size_t i = 0; i < recorder.sinkCount; ++i) {
    AwaitWritten(recorder.writer, recorder.sinks[i].outlet, targets[i], deadline);
  }
}

// What each record had dropped by the sync, as the served line's answer says it. Under the
// lock.
std::string SyncDrops(Recorder& recorder) {
  std::string text = "{";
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

}  // namespace

void BeginRecorder(Recorder& recorder) {
  recorder.origin = Clock::now();
  recorder.originWallMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
}

bool RecorderOn(const Recorder& recorder) {
  return recorder.sinkCount > 0;
}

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
  recorder.thread = std::thread(RunRecorder, std::ref(recorder));
  return true;
}

long DeliverAndRecord(Recorder& recorder, Direction direction, int to, const unsigned char* data,
                      std::size_t size) {
  if (!RecorderOn(recorder)) return ::write(to, data, size);
  const int self = DirectionIndex(direction);
  // What this piece answers (the gateway's reply to a query) may have been read off its end
  // between the other direction's write and its hand-over: that hand-over comes first.
  AwaitHandOver(recorder, 1 - self);
  recorder.writing[self].fetch_add(1, std::memory_order_acq_rel);
  const ssize_t put = ::write(to, data, size);
  const int code = errno;
  bool wake = false;
  if (put > 0) {
    const std::lock_guard lock(recorder.mutex);
    wake =
        HoldEvent(recorder, EventType::kDelivered, direction, data, static_cast<std::size_t>(put));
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
    std::vector<unsigned char>& written = recorder.delivering[DirectionIndex(direction)];
    written.insert(written.end(), data, data + size);
    if (last && !written.empty()) {
      wake = HoldEvent(recorder, EventType::kDelivered, direction, written.data(), written.size());
      written.clear();
    }
  }
  if (wake) recorder.heard.notify_one();
}

void ForgetDelivering(Recorder& recorder, Direction direction) {
  const std::lock_guard lock(recorder.mutex);
  recorder.delivering[DirectionIndex(direction)].clear();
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
  if (RecorderOn(recorder) && recorder.thread.joinable()) AwaitSync(recorder);
  const std::lock_guard lock(recorder.mutex);
  return SyncDrops(recorder);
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
