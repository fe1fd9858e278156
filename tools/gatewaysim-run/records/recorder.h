// The one recorder of the line: the relay hands it each piece delivered, the fault layer each
// fault and each hang-up, and a thread of its own decodes each direction once (protocol/'s
// stream decoder), stamps each unit, and feeds every record that is on (record_sinks.h) through
// the one writer (record_writer.h).
//
// Time is one rule from one origin: every event is stamped, in microseconds since the run began,
// as it is handed over, under the lock that orders the events, so that no record's times go
// back; a unit is stamped with the event that completed it (the delivery of its last byte, the
// start of what followed a run outside any packet, or the hang-up or the end that cut it off).
//
// The relay never waits for it: events are held to a bound, and bytes beyond it are counted and
// said by every record (each direction's decoding then starts afresh).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/stream_decoder.h"
#include "tools/gatewaysim-run/records/line_events.h"
#include "tools/gatewaysim-run/records/record_sinks.h"
#include "tools/gatewaysim-run/records/record_writer.h"

struct RecorderDirection {
  StreamDecoder decoder;
  std::uint64_t delivered = 0;     // the direction's bytes delivered so far, recorded or not
  std::uint64_t lost = 0;          // of them, not recorded (the recorder fell behind): the
                                   // decoder's offsets lag the delivered count by this much
  std::vector<PendingNote> notes;  // faults on bytes no unit has carried yet, in byte order
  std::uint64_t notesNotKept = 0;
};

struct Recorder {
  std::chrono::steady_clock::time_point origin;
  std::int64_t originWallMicros = 0;  // the run's start, in microseconds since the epoch
  RecordWriter writer;
  RecordSink sinks[kMostOutlets];
  std::size_t sinkCount = 0;
  // Odd while a direction's piece is between its write and its hand-over (the relay's side).
  std::atomic<unsigned> writing[2] = {0, 0};
  std::mutex mutex;
  std::condition_variable heard;
  // Guarded by `mutex`: events not yet taken by the recorder's thread, bytes not held (per
  // direction), and the syncs asked for and done.
  std::vector<unsigned char> held;
  std::uint64_t notHeld[2] = {0, 0};
  std::vector<unsigned char> delivering[2];  // written by RecordDelivering's caller, not held
  std::uint64_t syncsAsked = 0;
  std::uint64_t syncsDone = 0;
  std::uint64_t syncTargets[kMostOutlets] = {};  // each record's text handed over by the sync
  RecordDrops syncDrops[kMostOutlets];           // and what each had dropped by then
  std::condition_variable synced;
  bool closing = false;
  bool stopped = false;
  std::thread thread;
  // The recorder thread's own.
  RecorderDirection directions[2];
  std::vector<StreamUnit> units;
  std::string scratch;
};

// The run begins: its time counts from now. Before any record is added.
void BeginRecorder(Recorder& recorder);

// Whether any record is on.
bool RecorderOn(const Recorder& recorder);

// Adds a record of `form` written to `fd`, an open descriptor that stays the caller's; `what`
// names it in what is said ("the wire log FILE").
void AddRecord(Recorder& recorder, SinkForm form, int fd, const std::string& what);

// Starts the recorder and the writer, once the line is made: `line` names its ends for the
// records that say them. False with `error` on failure.
bool StartRecorder(Recorder& recorder, const LineNames& line, std::string& error);

// A write(2) of a piece to the receiving end and its record: the relay's RelayDeliver.
long DeliverAndRecord(Recorder& recorder, Direction direction, int to, const unsigned char* data,
                      std::size_t size);

// Bytes the caller writes to the receiving end itself, a few at a time as a wire brings them,
// each given just before its write: held, and handed over as one piece with the `last` of
// them, so that a chunk back to back is one piece however many writes carry it. A sync
// meanwhile hands over at once what is held: the receiver may have read it already.
void RecordDelivering(Recorder& recorder, Direction direction, const unsigned char* data,
                      std::size_t size, bool last);

// What RecordDelivering holds for `direction` was never delivered (its end went): forgotten.
void ForgetDelivering(Recorder& recorder, Direction direction);

// A fault or an event of the line. Never blocks beyond a short lock.
void RecordNote(Recorder& recorder, const LineNote& note);

// Returns once every record holds every byte delivered to either end before the call, and the
// units those bytes completed (a record whose reader does not take it within a second gives up
// what it holds and counts it dropped): what each record has dropped so far, as the JSON object
// text {"wire": {"bytes": 0, "units": 0}, "pcap": {...}, "events": {...}}, a key for each
// record that is on.
std::string SyncRecorder(Recorder& recorder);

// Once the relay has stopped: ends every unit, lets each record say its end, writes out what is
// held (a second at most) and stops. False when a record could not be written whole (said).
bool StopRecorder(Recorder& recorder);
