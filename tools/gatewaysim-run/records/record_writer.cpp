#include "tools/gatewaysim-run/records/record_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "plumbing/deadline.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a record may hold before the recorder drops for it: a quarter of a second of a relay at
// its fastest, rendered, and far more than a serial line carries while a reader catches up.
constexpr std::size_t kMostHeld = 4 << 20;
// Items held, whatever their size: a line split into single bytes makes many small ones.
constexpr std::size_t kMostItems = 1 << 16;
constexpr std::chrono::seconds kCloseGrace{1};
// One write at a time: a pipe or a terminal that poll() says has room takes this much without
// blocking. A file takes all at once.
constexpr std::size_t kPiece = PIPE_BUF;
constexpr std::size_t kFilePiece = 1 << 20;

void Say(const std::string& message) {
  const std::string line = "gatewaysim-run: " + message + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

void Add(RecordDrops& to, const RecordDrops& more) {
  to.bytes += more.bytes;
  to.units += more.units;
}

// Gives up the items that end after `from`, all of what is held from there on. Under the lock.
void GiveUpFrom(RecordOutlet& outlet, std::uint64_t from) {
  while (!outlet.items.empty() && outlet.items.back().end > from) {
    Add(outlet.givenUp, outlet.items.back().carries);
    outlet.items.pop_back();
  }
}

// What was being written and what is held, given up for good. Under the lock.
void GiveUpAll(RecordOutlet& outlet) {
  GiveUpFrom(outlet, outlet.written);
  outlet.held.clear();
  outlet.writing = 0;
  outlet.written = outlet.handed;
}

void Written(RecordWriter& writer, RecordOutlet& outlet, std::size_t size) {
  const std::lock_guard lock(writer.mutex);
  outlet.written += size;
  outlet.writing -= size;
  while (!outlet.items.empty() && outlet.items.front().end <= outlet.written) {
    outlet.items.pop_front();
  }
  writer.progress.notify_all();
}

void Broke(RecordWriter& writer, RecordOutlet& outlet, std::string_view text, std::size_t stopped,
           int code) {
  Say("cannot write " + outlet.what + ": " + std::strerror(code) + "; " +
      outlet.lost(text, stopped));
  const std::lock_guard lock(writer.mutex);
  GiveUpAll(outlet);
  outlet.broken = true;
  writer.failed = true;
  writer.progress.notify_all();
}

// What each outlet is writing: its text, and how much of it is out.
struct Pieces {
  std::string taken[kMostOutlets];
  std::size_t done[kMostOutlets] = {};
};

// Takes what each outlet holds once it has written all it took before; whether the writer is
// closing.
bool TakeHeld(RecordWriter& writer, Pieces& pieces) {
  const std::lock_guard lock(writer.mutex);
  for (std::size_t i = 0; i < writer.count; ++i) {
    RecordOutlet& outlet = writer.outlets[i];
    if (outlet.writing == 0 && !outlet.held.empty()) {
      pieces.taken[i].clear();
      pieces.taken[i].swap(outlet.held);
      pieces.done[i] = 0;
      outlet.writing = pieces.taken[i].size();
    }
    if (outlet.writing == 0) pieces.taken[i].clear();
  }
  return writer.closing;
}

// Each outlet with something left to write, watched for room after the wake-up in `ready[0]`;
// whether any has.
bool WatchDue(const RecordWriter& writer, const Pieces& pieces, pollfd* ready) {
  bool any = false;
  for (std::size_t i = 0; i < writer.count; ++i) {
    const bool due = pieces.done[i] < pieces.taken[i].size();
    ready[i + 1] = {due ? writer.outlets[i].fd : -1, POLLOUT, 0};
    any = any || due;
  }
  return any;
}

// One write to an outlet that poll() found ready.
void WriteReady(RecordWriter& writer, std::size_t i, short revents, Pieces& pieces) {
  RecordOutlet& outlet = writer.outlets[i];
  std::string& taken = pieces.taken[i];
  std::size_t& done = pieces.done[i];
  ssize_t put = -1;
  int code = EPIPE;  // an error or a hang-up without room: the reader has gone
  if ((revents & POLLOUT) != 0) {
    const std::size_t piece = std::min(outlet.regular ? kFilePiece : kPiece, taken.size() - done);
    put = outlet.socket ? ::send(outlet.fd, taken.data() + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(outlet.fd, taken.data() + done, piece);
    code = put == 0 ? EIO : errno;
  }
  if (put > 0) {
    done += static_cast<std::size_t>(put);
    Written(writer, outlet, static_cast<std::size_t>(put));
  } else if (put < 0 && (code == EINTR || code == EAGAIN)) {
    return;
  } else {
    Broke(writer, outlet, taken, done, code);
    taken.clear();
    done = 0;
  }
}

// The close's grace is over: what is still held is given up, and said. A reader that falls
// behind loses what it did not take, at the end as during the run; the run has not failed.
void GiveUpTheRest(RecordWriter& writer) {
  const std::lock_guard lock(writer.mutex);
  for (std::size_t i = 0; i < writer.count; ++i) {
    RecordOutlet& outlet = writer.outlets[i];
    if (outlet.broken || outlet.written == outlet.handed) continue;
    const RecordDrops before = outlet.givenUp;
    GiveUpAll(outlet);
    Say(outlet.what + " is not complete: its reader did not take the last " +
        std::to_string(outlet.givenUp.bytes - before.bytes) + " bytes in " +
        std::to_string(outlet.givenUp.units - before.units) + " units within 1 s of the end");
  }
  writer.progress.notify_all();
}

void WriteOut(RecordWriter& writer) {
  // A record on a pipe whose reader has gone fails its writes (EPIPE) rather than ending the
  // run.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  Pieces pieces;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    const bool closing = TakeHeld(writer, pieces);
    pollfd ready[kMostOutlets + 1] = {{writer.wake.read.Get(), POLLIN, 0}};
    const bool any = WatchDue(writer, pieces, ready);
    if (closing && !any) break;
    if (closing && !deadline) deadline = Clock::now() + kCloseGrace;
    const int count =
        ::poll(ready, static_cast<nfds_t>(writer.count + 1), deadline ? MsUntil(*deadline) : -1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (ready[0].revents != 0) {
      char drained[64];
      [[maybe_unused]] const ssize_t ignored = ::read(ready[0].fd, drained, sizeof drained);
    }
    for (std::size_t i = 0; i < writer.count; ++i) {
      if (ready[i + 1].revents != 0) WriteReady(writer, i, ready[i + 1].revents, pieces);
    }
  }
  GiveUpTheRest(writer);
}

}  // namespace

std::size_t AddRecordOutlet(RecordWriter& writer, int fd, const std::string& what, LostWords lost) {
  RecordOutlet& outlet = writer.outlets[writer.count];
  outlet.fd = fd;
  outlet.what = what;
  outlet.lost = std::move(lost);
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  outlet.regular = known && S_ISREG(status.st_mode);
  outlet.socket = known && S_ISSOCK(status.st_mode);
  if (known && !outlet.regular && !outlet.socket) {
    // Opened again through /proc, a terminal or a FIFO gives a description of its own, whose
    // O_NONBLOCK is nobody else's (the caller's standard error stays as it was).
    const std::string again = "/proc/self/fd/" + std::to_string(fd);
    outlet.own.Reset(::open(again.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (outlet.own.Valid()) outlet.fd = outlet.own.Get();
  }
  return writer.count++;
}

bool StartRecordWriter(RecordWriter& writer, std::string& error) {
  if (writer.count == 0) return true;
  if (!OpenPipe(writer.wake, O_CLOEXEC | O_NONBLOCK)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  writer.thread = std::thread(WriteOut, std::ref(writer));
  return true;
}

bool RecordHasRoom(RecordWriter& writer, std::size_t outlet, std::size_t size) {
  const std::lock_guard lock(writer.mutex);
  const RecordOutlet& record = writer.outlets[outlet];
  return !record.broken && record.items.size() < kMostItems &&
         record.held.size() + record.writing + size <= kMostHeld;
}

bool HandOver(RecordWriter& writer, std::size_t outlet, std::string_view text, RecordDrops carries,
              bool always) {
  if (text.empty()) return true;
  bool first = false;
  {
    const std::lock_guard lock(writer.mutex);
    RecordOutlet& record = writer.outlets[outlet];
    if (record.broken) return false;
    if (!always && (record.items.size() >= kMostItems ||
                    record.held.size() + record.writing + text.size() > kMostHeld)) {
      return false;
    }
    first = record.held.empty() && record.writing == 0;
    record.held.append(text);
    record.handed += text.size();
    record.items.push_back({record.handed, carries});
  }
  // The writer sleeps only when it has nothing to write: only the first item wakes it.
  if (first && writer.wake.write.Valid()) {
    [[maybe_unused]] const ssize_t ignored = ::write(writer.wake.write.Get(), "x", 1);
  }
  return true;
}

std::uint64_t HandedSoFar(RecordWriter& writer, std::size_t outlet) {
  const std::lock_guard lock(writer.mutex);
  return writer.outlets[outlet].handed;
}

void AwaitWritten(RecordWriter& writer, std::size_t outlet, std::uint64_t upTo,
                  Clock::time_point deadline) {
  std::unique_lock lock(writer.mutex);
  RecordOutlet& record = writer.outlets[outlet];
  if (writer.progress.wait_until(lock, deadline, [&] { return record.written >= upTo; })) return;
  // What the writer has not begun is given up, as if never handed over; what it writes now it
  // finishes.
  record.handed -= record.held.size();
  GiveUpFrom(record, record.handed);
  record.held.clear();
}

RecordDrops GivenUp(RecordWriter& writer, std::size_t outlet) {
  const std::lock_guard lock(writer.mutex);
  return writer.outlets[outlet].givenUp;
}

void StopRecordWriter(RecordWriter& writer) {
  if (!writer.thread.joinable()) return;
  {
    const std::lock_guard lock(writer.mutex);
    writer.closing = true;
  }
  [[maybe_unused]] const ssize_t ignored = ::write(writer.wake.write.Get(), "x", 1);
  writer.thread.join();
  writer.wake.read.Reset();
  writer.wake.write.Reset();
}
