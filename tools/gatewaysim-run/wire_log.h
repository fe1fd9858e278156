// The wire log: what passed on the virtual null-modem, as socat -x -v shows it, one line per
// chunk relayed:
//
//   0000123456 > a5 00 00 70 00
//
// microseconds since the run began (ten digits at least, zero-padded, so that the lines of a run
// under three hours line up), `>` for the host's bytes on their way to the gateway or `<` for the
// gateway's on their way to the host, then the bytes as lowercase hex pairs. A fault that
// --fault put on the line has a line of its own, `!` then what was done:
//
//   0000123460 ! < flip at byte 3: 00 -> 04
//
// and so has what was done to the line itself (`! > line left exclusive (TIOCEXCL) when the host
// closed it: cleared`);
//
// and each unit the bytes make up, once complete, a line that says what it was, `=` then the
// direction and the words (wire_decoder.h):
//
//   0000123456 = > query to 0x0000
//
// The relay only hands its chunks over, under a lock: a writer thread of the log's own formats
// and writes them. However slow the log's reader (a terminal scrolled back, a pipe nobody
// drains), the relay never waits for it: what the writer has not taken up is held to a bound,
// and a chunk beyond it is dropped, which the log says in a line of its own ("# ..."). When the
// log closes, what is held gets a second to go out. A log that cannot be written (a full disk,
// /dev/full, a reader that has gone) is said on standard error when it happens, with the time
// of the first line lost; the run goes on, and `failed` fails it in the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plumbing/unique_fd.h"

struct WireLog {
  UniqueFd file;  // what --wire named; not used for standard error, which is not ours
  int fd = -1;    // where the lines go
  std::string path;
  std::atomic<bool> failed{false};
  std::chrono::steady_clock::time_point start;
  PipeEnds wake;  // a byte here ends the writer's wait for room in the log
  std::mutex mutex;
  std::condition_variable heard;
  // Chunks not yet taken by the writer, each as its time, direction, size and bytes; guarded
  // by `mutex`, as are the counts and `closing`.
  std::vector<unsigned char> held;
  std::size_t droppedChunks = 0;
  std::size_t droppedBytes = 0;
  bool closing = false;
  std::thread writer;
};

// Takes `fd`, the log opened for `path` ("-" for standard error), counts the run's time from
// now and starts the writer; false with `error` on failure.
bool OpenWireLog(WireLog& log, int fd, const std::string& path, std::string& error);

// A chunk the relay moved: `toGateway` for the host's bytes. Never blocks beyond a short lock.
void NoteWireChunk(WireLog& log, bool toGateway, const unsigned char* data, std::size_t size);

// A fault put on the line, logged as a line of its own: the time, `!`, then `text`.
void NoteWireFault(WireLog& log, const std::string& text);

// Writes out what is held (for a second at most) and stops the writer; does nothing to a log
// that was not opened.
void CloseWireLog(WireLog& log);
