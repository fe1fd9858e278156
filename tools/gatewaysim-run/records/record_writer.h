// The one writer of every record a run keeps (the wire log, the capture, the event record): a
// thread of its own that writes what the recorder has rendered to each record's descriptor as
// the descriptor takes it, so that however slow a record's reader (a terminal scrolled back, a
// FIFO that `tshark -i` reads, a pipe nobody drains) neither the line nor the run waits for it.
//
// What a record holds is bounded: the recorder asks for room before it hands anything over, and
// what finds none is dropped and counted, in the line's bytes and in units, for the record to
// say. Each hand-over is a whole item (a line, a frame, an event), so that what is given up is
// never half of one. When the run ends what is held gets a second, then is given up and said;
// a record that cannot be written (a full disk, /dev/full, a reader that has gone) is said when
// it happens and fails the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "plumbing/unique_fd.h"

// What a record did not get: the line's bytes it does not show, and the units.
struct RecordDrops {
  std::uint64_t bytes = 0;
  std::uint64_t units = 0;
};

// The part of a failure's message after "cannot write <what>: <error>; ", from the text being
// written and where in it the write stopped (the wire log names the time of the line lost).
using LostWords = std::function<std::string(std::string_view text, std::size_t stopped)>;

struct RecordOutlet {
  int fd = -1;  // not ours: the opener keeps it open until the writer has stopped
  // A description of our own of what `fd` names, opened non-blocking, so that no write waits
  // for a reader however little room poll() said there was (a terminal takes less than a
  // piece); none for a file, which never waits, nor a socket, which is written without waiting.
  UniqueFd own;
  bool socket = false;
  std::string what;  // "the wire log FILE", for what is said of it
  LostWords lost;
  bool regular = false;  // a file: written in large pieces, as poll() cannot say it is full
  // Guarded by the writer's mutex.
  struct Item {
    std::uint64_t end = 0;  // where it ends, counted in the text ever handed over
    RecordDrops carries;
  };
  std::string held;           // handed over, not yet taken for writing
  std::deque<Item> items;     // every item not yet wholly written
  std::uint64_t handed = 0;   // the text ever handed over
  std::uint64_t written = 0;  // of it, written or given up
  std::size_t writing = 0;    // taken and not yet written
  RecordDrops givenUp;        // what was held and not written (the end, a sync), counted
  bool broken = false;        // a write failed: nothing more goes
};

inline constexpr std::size_t kMostOutlets = 3;

struct RecordWriter {
  RecordOutlet outlets[kMostOutlets];
  std::size_t count = 0;
  PipeEnds wake;  // a byte here: something was handed over, or the writer is to end
  std::mutex mutex;
  std::condition_variable progress;  // some text was written or given up
  bool closing = false;
  bool failed = false;  // a record could not be written whole; said already
  std::thread thread;
};

// Adds a record writing to `fd`; before StartRecordWriter. Its index.
std::size_t AddRecordOutlet(RecordWriter& writer, int fd, const std::string& what, LostWords lost);

// Starts the thread; false with `error` on failure.
bool StartRecordWriter(RecordWriter& writer, std::string& error);

// Whether the record has room for `size` more bytes of text.
bool RecordHasRoom(RecordWriter& writer, std::size_t outlet, std::size_t size);

// Hands over one whole item; false (and nothing taken) when there is no room (unless `always`:
// the few words that say what was lost) or the record is broken. Never blocks beyond a short
// lock.
bool HandOver(RecordWriter& writer, std::size_t outlet, std::string_view text, RecordDrops carries,
              bool always = false);

// How much text the record has ever been handed.
std::uint64_t HandedSoFar(RecordWriter& writer, std::size_t outlet);

// Waits until the text handed before `upTo` is written, until `deadline`; what is then still
// held of it, in items not yet begun, is given up and counted.
void AwaitWritten(RecordWriter& writer, std::size_t outlet, std::uint64_t upTo,
                  std::chrono::steady_clock::time_point deadline);

// What the record has lost so far: given up, or after it broke.
RecordDrops GivenUp(RecordWriter& writer, std::size_t outlet);

// Writes out what is held, for a second at most, says what was given up, and stops the thread.
void StopRecordWriter(RecordWriter& writer);
