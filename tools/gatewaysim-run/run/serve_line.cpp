#include "tools/gatewaysim-run/run/serve_line.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "plumbing/json_text.h"
#include "tools/gatewaysim-run/run/end_answer.h"
#include "tools/gatewaysim-run/run/request_line.h"
#include "tools/gatewaysim-run/run/serve_input.h"

namespace {

// What the requests and answers are, for a client to know it may send them.
constexpr int kServeVersion = 1;

// SIGPIPE is blocked on this thread while it serves: a reader of the answers that has gone is
// an error to report, not our end. One our own write raised is taken before the mask goes.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &before_);
  }
  ~PipeSignalBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

 private:
  sigset_t before_{};
};

// The simulator's end as a shell shows it: its exit status, or 128 + the signal that ended it.
int ShellStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

// Whether the simulator has ended, even before its watcher has collected the end: a sync asked
// just after a death must hear of it, not of the simulator as it was. Not collected here
// (WNOWAIT): the watcher does that, at once.
bool HasEnded(const SpawnedSimulator& simulator) {
  if (simulator.ended || simulator.pid <= 0) return simulator.ended;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(simulator.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Collected already, by the watcher.
    return errno == ECHILD;
  }
  return info.si_pid != 0;
}

struct Serving {
  Serving(const SpawnedSimulator& served, const ServeCalls& asked)
      : simulator(served), calls(asked) {}

  const SpawnedSimulator& simulator;
  const ServeCalls& calls;
  RequestInput input;
  bool inputEnded = false;
  std::string in;         // read and not yet taken as lines, at most one line's worth
  bool overlong = false;  // the line being read has passed kLongestRequest: skipped to its end
  long line = 0;          // the number of the last line taken
  std::string out;        // answers not yet written
  std::size_t sent = 0;
  std::size_t readyLeft = 0;  // of the ready line, which is first in `out`
  // Whoever read our answers has closed their end once the ready line was out: a client that
  // wanted the device only. What it would have been told is dropped, and the line still served
  // while the simulator lives; its end, which can no longer be said, is then said by ours.
  bool answersGone = false;
  bool endSaid = false;
  bool stopping = false;
};

void SayEnd(Serving& serving) {
  if (serving.endSaid) return;
  serving.endSaid = true;
  // Once it has ended its trace is whole: the client is told what the run's end will say of it.
  serving.out += EndAnswer(ShellStatus(serving.simulator.status), SimulatorExit(serving.simulator),
                           serving.calls.trace ? serving.calls.trace() : "");
}

void Answer(Serving& serving, std::string_view text) {
  ++serving.line;
  const RequestLine request = ReadRequestLine(text);
  // The end comes first, before any answer given after it.
  if (serving.simulator.ended) SayEnd(serving);
  switch (request.request) {
    case Request::kSync: {
      if (HasEnded(serving.simulator)) {
        AwaitSimulatorEnd(serving.simulator, std::chrono::seconds(1));
        if (serving.simulator.ended) SayEnd(serving);
      }
      const std::string dropped = serving.calls.sync ? serving.calls.sync() : "{}";
      if (serving.simulator.ended) SayEnd(serving);
      serving.out += std::string("{\"synced\": true, \"simulator\": ") +
                     (serving.endSaid ? "\"ended\"" : "\"running\"") + ", \"dropped\": " + dropped +
                     "}\n";
      break;
    }
    case Request::kStop:
      serving.stopping = true;
      break;
    case Request::kMistake:
      serving.out += "{\"error\": " + JsonString(request.mistake) +
                     ", \"line\": " + std::to_string(serving.line) + "}\n";
      break;
  }
}

// Takes the whole lines read, one at a time while nothing is left to write.
void TakeLines(Serving& serving) {
  while (serving.out.empty() && !serving.stopping) {
    const std::size_t end = serving.in.find('\n');
    if (serving.overlong) {
      if (end == std::string::npos) {
        serving.in.clear();
        // The input may end in the middle of it, as in any last line.
        if (serving.inputEnded) serving.stopping = true;
        return;
      }
      serving.in.erase(0, end + 1);
      serving.overlong = false;
      continue;
    }
    if (end == std::string::npos) {
      if (serving.in.size() > kLongestRequest) {
        // Said now, and the rest of it passed over as it comes.
        Answer(serving, std::string_view(serving.in.data(), kLongestRequest + 1));
        serving.in.clear();
        serving.overlong = true;
        continue;
      }
      // The last line may have no line end.
      if (serving.inputEnded && !serving.in.empty()) {
        Answer(serving, serving.in);
        serving.in.clear();
      }
      if (serving.inputEnded) serving.stopping = true;
      return;
    }
    Answer(serving, std::string_view(serving.in.data(), end));
    serving.in.erase(0, end + 1);
  }
}

bool LineWaiting(const Serving& serving) {
  return serving.in.find('\n') != std::string::npos;
}

std::string ReadyLine(const std::string& device, const std::string& link) {
  std::string ready = "{\"device\": " + JsonString(device);
  if (!link.empty()) ready += ", \"link\": " + JsonString(link);
  return ready + ", \"version\": " + std::to_string(kServeVersion) + "}\n";
}

ServeEnd EndOf(const Serving& serving) {
  return serving.endSaid ? ServeEnd::kSimulatorEnded : ServeEnd::kToldToStop;
}

// What one wait looks at; what is not watched this time has no place.
struct Waited {
  static constexpr nfds_t kNotWatched = 4;
  pollfd fds[kNotWatched] = {};
  nfds_t count = 0;
  nfds_t signals = kNotWatched;
  nfds_t process = kNotWatched;
  nfds_t input = kNotWatched;
  nfds_t output = kNotWatched;
};

nfds_t Watch(Waited& waited, int fd, short events) {
  waited.fds[waited.count] = {fd, events, 0};
  return waited.count++;
}

bool Heard(const Waited& waited, nfds_t which) {
  return which != Waited::kNotWatched && waited.fds[which].revents != 0;
}

// A stop signal always; the simulator's end until it is said; the input only once every answer
// so far is out and no whole line is left to take; room for the answers while there are some.
Waited WhatToWaitFor(const Serving& serving, const StopSignals& stop) {
  Waited waited;
  waited.signals = Watch(waited, stop.pipe.read.Get(), POLLIN);
  if (!serving.endSaid) waited.process = Watch(waited, serving.simulator.endSignal, POLLIN);
  const bool reading = serving.input.fd >= 0 && !serving.inputEnded && !serving.stopping &&
                       serving.out.empty() && !LineWaiting(serving);
  if (reading) waited.input = Watch(waited, serving.input.fd, POLLIN);
  if (!serving.out.empty()) waited.output = Watch(waited, STDOUT_FILENO, POLLOUT);
  return waited;
}

void ReadInput(Serving& serving) {
  char chunk[4096];
  const ssize_t got = ReadRequestInput(serving.input, chunk, sizeof chunk);
  if (got == 0) serving.inputEnded = true;
  if (got > 0) serving.in.append(chunk, static_cast<std::size_t>(got));
}

void DropAnswers(Serving& serving) {
  serving.out.clear();
  serving.sent = 0;
}

// Writes what standard output has room for; false with `error` when it cannot be written.
bool WriteAnswers(Serving& serving, std::string& error) {
  // No more than a pipe takes at once once it has room: the write never blocks.
  const std::size_t piece = std::min<std::size_t>(serving.out.size() - serving.sent, PIPE_BUF);
  const ssize_t wrote = ::write(STDOUT_FILENO, serving.out.data() + serving.sent, piece);
  if (wrote > 0) {
    serving.sent += static_cast<std::size_t>(wrote);
    serving.readyLeft -= std::min(serving.readyLeft, static_cast<std::size_t>(wrote));
    if (serving.sent == serving.out.size()) DropAnswers(serving);
  } else if (wrote < 0 && errno == EPIPE && serving.readyLeft == 0) {
    serving.answersGone = true;
    DropAnswers(serving);
  } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
    error = std::string(serving.readyLeft == 0 ? "cannot write an answer: "
                                               : "cannot write the ready line: ") +
            std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

ServeEnd ServeLine(const std::string& device, const std::string& link,
                   const SpawnedSimulator& simulator, const StopSignals& stop,
                   const ServeCalls& calls, std::string& error) {
  const PipeSignalBlocked blocked;
  Serving serving(simulator, calls);
  serving.input = OpenRequestInput();
  serving.out = ReadyLine(device, link);
  serving.readyLeft = serving.out.size();
  for (;;) {
    if (StopSignalCame(stop)) return EndOf(serving);
    TakeLines(serving);
    if (serving.answersGone) {
      if (serving.endSaid) return EndOf(serving);
      serving.out.clear();
    }
    if (serving.stopping && serving.out.empty()) return EndOf(serving);
    Waited waited = WhatToWaitFor(serving, stop);
    if (::poll(waited.fds, waited.count, -1) < 0) {
      if (errno == EINTR) continue;
      error = std::string("cannot wait: ") + std::strerror(errno);
      return ServeEnd::kFailed;
    }
    if (Heard(waited, waited.signals)) return EndOf(serving);
    // Said at once, whatever is asked next.
    if (Heard(waited, waited.process)) {
      AwaitSimulatorEnd(simulator, std::chrono::seconds(1));
      SayEnd(serving);
    }
    if (Heard(waited, waited.input)) ReadInput(serving);
    if (Heard(waited, waited.output) && !WriteAnswers(serving, error)) return ServeEnd::kFailed;
  }
}
