// The --pcap capture: what passes on the line as Wireshark reads it, one frame per unit as the
// protocol's stream decoder cuts each direction (an acknowledgement, a packet, a run of bytes
// outside any packet), stamped with the arrival of the unit's last byte, in the host's view:
// the host's bytes to the gateway outbound, the gateway's to the host inbound. A fault is a
// comment on the frame that carries the byte it touched (or, for a byte lost, the next one);
// one that no later frame carries, and each hang-up and return of the line, is a frame of no
// bytes of its own. See pcapng_blocks.h for the file's form.
//
// Each direction's decoder runs on that direction's relay thread, under a lock, and is cheap;
// the frames' blocks then wait for a writer thread of the capture's own, as the wire log's
// lines do. However slow the capture's reader (a FIFO that `tshark -i` reads), the relay never
// waits for it: the blocks held are bounded, a frame beyond the bound is dropped, and the next
// frame that goes out says how many were (its drop count), as does the interface's statistics
// block at the end. A capture that cannot be written is said at once, on standard error, and
// fails the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plumbing/unique_fd.h"
#include "protocol/stream_decoder.h"

struct CaptureFault {
  std::uint64_t at = 0;  // the offset, among the direction's bytes, of the byte it touched
  std::int64_t micros = 0;
  std::string text;
};

struct CaptureDirection {
  StreamDecoder decoder;
  std::int64_t chunkMicros = 0;      // when the latest chunk arrived
  std::int64_t lastChunkMicros = 0;  // and the one before it
  std::uint64_t chunkBegin = 0;      // the latest chunk's first byte
  std::vector<CaptureFault> faults;  // those not yet on a frame, in byte order
  std::uint64_t faultsNotKept = 0;   // beyond the bound, for the next frame to count
};

struct LineCapture {
  UniqueFd file;
  std::string path;
  std::chrono::steady_clock::time_point start;
  std::int64_t startMicros = 0;  // the run's start, in microseconds since the epoch
  PipeEnds wake;                 // a byte here ends the writer's wait for room in the file
  std::mutex mutex;
  std::condition_variable heard;
  // Guarded by `mutex`: each direction's decoding (0 the gateway's bytes, 1 the host's), the
  // blocks not yet taken by the writer, and the counts.
  CaptureDirection directions[2];
  std::vector<StreamUnit> units;
  std::vector<std::uint8_t> held;
  std::uint64_t frames = 0;         // every frame made, written or dropped
  std::uint64_t dropped = 0;        // of them, dropped at the bound
  std::uint64_t droppedUnsaid = 0;  // dropped since the last frame held
  bool started = false;             // the file's header is held (and the writer runs)
  bool closing = false;
  bool failed = false;  // the writer could not write the file; said already
  std::thread writer;
};

// Takes `fd`, the capture opened for `path`; false with `error` on failure. Counts the run's
// time from now.
bool OpenLineCapture(LineCapture& capture, int fd, const std::string& path, std::string& error);

// Puts the file's header first, the interface named `name` and described by `description`, and
// starts the writer. Frames noted before it wait for it.
void StartLineCapture(LineCapture& capture, const std::string& name,
                      const std::string& description);

// A chunk that arrived: `toGateway` for the host's bytes. Never blocks beyond a short lock.
void NoteCaptureChunk(LineCapture& capture, bool toGateway, const unsigned char* data,
                      std::size_t size);

// A fault on the byte `intoNextChunk` bytes into the direction's next chunk (or, when there is
// none, on no frame's byte). `text` is the wire log's, without its direction.
void NoteCaptureFault(LineCapture& capture, bool toGateway, const std::string& text,
                      std::size_t intoNextChunk);

// An event of the line itself (a hang-up, the line back): what was under way in either
// direction is cut off there, and the event is a frame of no bytes of its own.
void NoteCaptureLineEvent(LineCapture& capture, bool toGateway, const std::string& text);

// Ends both directions' units, puts each fault left on a frame of its own and the statistics
// last, writes out what is held (for a second at most) and stops the writer. Does nothing to a
// capture that was not opened.
void CloseLineCapture(LineCapture& capture);

// Whether the capture could not be written whole (which was said when it happened).
bool LineCaptureFailed(LineCapture& capture);
