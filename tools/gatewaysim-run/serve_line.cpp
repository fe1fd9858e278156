#include "tools/gatewaysim-run/serve_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plumbing/json_text.h"
#include "plumbing/unique_fd.h"
#include "tools/gatewaysim-run/taken_signals.h"

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the stop signals are told through, for the handler: a signal
// handler has nothing else to reach. A handler, not a mask: the relay's and the watcher's
// threads, made before us, would take a signal blocked only here, and be ended by it.
std::atomic<int> toldThrough{-1};

void TellOfSignal(int) {
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] const ssize_t ignored = ::write(toldThrough.load(), &byte, 1);
  errno = saved;
}

// The stop signals come through a pipe, so that the wait below hears them as it hears
// everything else. SIGPIPE is blocked on this thread: a reader of the ready line that has gone
// is an error to report, not our end.
struct CaughtSignals {
  PipeEnds pipe;
  struct sigaction before[sizeof kStopSignals / sizeof kStopSignals[0]];
  sigset_t mask{};
};

bool CatchSignals(CaughtSignals& caught, std::string& error) {
  if (!OpenPipe(caught.pipe, O_CLOEXEC | O_NONBLOCK)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  toldThrough = caught.pipe.write.Get();
  TakeSignals(kStopSignals, TellOfSignal, caught.before);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &caught.mask);
  return true;
}

// Puts the dispositions back: from then on a signal ends us as it would have, at once. A
// SIGPIPE our own write raised is taken first.
void ReleaseSignals(CaughtSignals& caught) {
  GiveSignalsBack(kStopSignals, caught.before);
  toldThrough = -1;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec now{};
  while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &caught.mask, nullptr);
}

// Whose closing tells us to stop: our input, when it is a pipe or a socket (a terminal or
// /dev/null never closes).
bool InputCanClose() {
  struct stat input {};
  return ::fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
}

enum class Heard { kNothing, kStop, kSimulatorEnded, kOutputReady };

// One wait for whichever comes first; with `output`, standard output's room is waited for too.
Heard WaitOnce(const CaughtSignals& caught, bool watchInput, const SpawnedSimulator& simulator,
               bool output) {
  if (simulator.ended) return Heard::kSimulatorEnded;
  pollfd fds[4] = {};
  nfds_t count = 0;
  fds[count++] = {caught.pipe.read.Get(), POLLIN, 0};
  const nfds_t input = count;
  // Only its closing: what is written to it is not ours to read.
  if (watchInput) fds[count++] = {STDIN_FILENO, POLLRDHUP, 0};
  // Reads as at its end once the simulator has ended.
  const nfds_t process = count;
  fds[count++] = {simulator.endSignal, POLLIN, 0};
  const nfds_t out = count;
  if (output) fds[count++] = {STDOUT_FILENO, POLLOUT, 0};
  if (::poll(fds, count, -1) <= 0) return Heard::kNothing;
  // An end that comes with the stop is still an end while the line was served.
  if (fds[process].revents != 0) return Heard::kSimulatorEnded;
  if (fds[0].revents != 0) return Heard::kStop;
  if (watchInput && fds[input].revents != 0) return Heard::kStop;
  if (output && fds[out].revents != 0) return Heard::kOutputReady;
  return Heard::kNothing;
}

}  // namespace

ServeEnd ServeLine(const std::string& device, const std::string& link,
                   const SpawnedSimulator& simulator, std::string& error) {
  CaughtSignals caught;
  if (!CatchSignals(caught, error)) return ServeEnd::kFailed;
  const bool watchInput = InputCanClose();
  std::string ready = "{\"device\": " + JsonString(device);
  if (!link.empty()) ready += ", \"link\": " + JsonString(link);
  ready += "}\n";
  ServeEnd end = ServeEnd::kToldToStop;
  // Written only once there is room, so that a reader that never reads cannot hold us past a
  // signal.
  for (std::size_t sent = 0; sent < ready.size() && error.empty();) {
    const Heard heard = WaitOnce(caught, watchInput, simulator, true);
    if (heard == Heard::kStop || heard == Heard::kSimulatorEnded) {
      end = heard == Heard::kStop ? ServeEnd::kToldToStop : ServeEnd::kSimulatorEnded;
      ReleaseSignals(caught);
      return end;
    }
    if (heard != Heard::kOutputReady) continue;
    const ssize_t wrote = ::write(STDOUT_FILENO, ready.data() + sent, ready.size() - sent);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
      error = std::string("cannot write the ready line: ") + std::strerror(errno);
    }
  }
  while (error.empty()) {
    const Heard heard = WaitOnce(caught, watchInput, simulator, false);
    if (heard == Heard::kStop) break;
    if (heard == Heard::kSimulatorEnded) {
      end = ServeEnd::kSimulatorEnded;
      break;
    }
  }
  ReleaseSignals(caught);
  return error.empty() ? end : ServeEnd::kFailed;
}
