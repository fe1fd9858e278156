// A seeded chaos soak of the real gatewaysim over real pseudo-terminals: random packets of every
// type and length with noise between them (stray start bytes included), delivered in random
// chunks with random stalls, the simulator stopped and continued at random moments, and the
// line hung up and brought back on a fresh pseudo-terminal behind the same name. It checks the
// trace line by line against one computed from the bytes the simulator was able to read, every
// reply against the run's fixed sequence, and that a line that is away costs no CPU.
//
//   chaos_soak SIMULATOR [--seed N] [--seconds N | --minutes N]
//
// The simulator is a build with a short reply pause, so that queries can come often.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "plumbing/json_text.h"
#include "protocol/packet.h"
#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/packet_stream.h"
#include "tests/process_scan.h"
#include "tests/pty_pair.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  std::size_t bytesSent = 0;
  std::size_t bytesRead = 0;  // by the simulator
  std::size_t bytesLost = 0;  // in flight at a hang-up
  int packets = 0;
  int hangUps = 0;
  int lossyHangUps = 0;
  int stops = 0;
  int queries = 0;
};

class Chaos {
 public:
  Chaos(std::string simulator, unsigned seed) : stream_(seed) {
    line_ = std::make_unique<PtyPair>();
    link_ = dir_.Link("ttyGW", line_->SlavePath());
    ChildOptions options;
    options.set["COM2"] = link_;
    sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{simulator}, options);
    Require(line_->WaitForSettings(LineConfigured, 30s), "the simulator never set up its line");
    LineCame();
  }

  ~Chaos() {
    if (sim_) kill(sim_->Pid(), SIGCONT);
  }

  void Run(std::chrono::seconds length) {
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      const int action = Draw(100);
      if (action < 70) {
        SendChunk();
      } else if (action < 85) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Draw(30)));
      } else if (action < 95) {
        StopAndContinue();
      } else if (action < 98) {
        HangUpCaughtUp();
      } else {
        HangUpWithLoss();
      }
      TakeReplies();
    }
    CatchUp();
    figures_.packets = stream_.Packets();
    figures_.queries = expected_.Queries();
  }

  const Figures& Results() const { return figures_; }

 private:
  int Draw(int below) { return stream_.Draw(below); }

  // Where the simulator and the line stood at a failure: what it was doing, what it held, and
  // what its name pointed at.
  std::string Situation() const {
    const std::string proc = "/proc/" + std::to_string(sim_->Pid());
    std::string text = "simulator: " + ReadFile(proc + "/stat").substr(0, 60) + "\n  waiting in " +
                       ReadFile(proc + "/wchan") + "\n  holds:";
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
      text += " " + fd.path().filename().string() + "=" +
              std::filesystem::read_symlink(fd.path(), error).string();
    }
    if (!line_) return text + "\n  no line\n";
    const termios settings = line_->Settings();
    char flags[96];
    std::snprintf(flags, sizeof flags, "c_cflag %o c_lflag %o", settings.c_cflag, settings.c_lflag);
    text += "\n  its name points at " + std::filesystem::read_symlink(link_, error).string() +
            "; the line is " + line_->SlavePath() + ", " + flags + "\n";
    return text;
  }

  // Both accounts of the bytes, so that a stop says whose count went wrong: what was sent, what
  // this soak took as read (and so traced), and what the simulator's own count of its reads
  // says since the line last came; then the bytes fed to the trace since it last matched,
  // around the line where it first differs, and what happened to the line meanwhile.
  std::string Accounts(std::size_t traceAt) const {
    const long long simulatorRead = BytesReadBy(sim_->Pid()) - lineCame_.simulatorRead;
    char figures[320];
    std::snprintf(figures, sizeof figures,
                  "bytes: %zu sent, %zu taken as read and traced, %zu lost at hang-ups, %zu unread;"
                  " since the line came: %zu taken as read, %lld read by the simulator's count\n",
                  figures_.bytesSent, figures_.bytesRead, figures_.bytesLost, unread_.size(),
                  figures_.bytesRead - lineCame_.taken, simulatorRead);
    std::string text = figures;
    // The first byte fed at or after the line that differs.
    std::size_t first = 0;
    while (first < fed_.size() && fed_[first].traceAt < traceAt) ++first;
    const std::size_t from = first > 48 ? first - 48 : 0;
    const std::size_t to = std::min(fed_.size(), first + 48);
    std::vector<unsigned char> before;
    std::vector<unsigned char> after;
    for (std::size_t i = from; i < to; ++i) (i < first ? before : after).push_back(fed_[i].byte);
    text += "bytes fed to the expected trace around it (byte " + std::to_string(fedFrom_ + first) +
            " of those taken as read): " + HexPairs(before.data(), before.size()) + " | " +
            HexPairs(after.data(), after.size()) + "\n";
    for (const std::string& event : events_) text += "  " + event + "\n";
    return text;
  }

  [[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "chaos: %s\n", what.c_str());
    const std::string& want = expected_.Trace();
    const std::string& got = sim_->Out();
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    const std::size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t line = from == std::string::npos ? 0 : from + 1;
    std::fprintf(stderr,
                 "first difference at byte %zu of the trace\n  expected: %s\n  actual:   %s\n", at,
                 want.substr(line, 120).c_str(), got.substr(line, 120).c_str());
    std::fprintf(stderr, "%s", Accounts(line).c_str());
    std::fprintf(stderr, "simulator's standard error: %s\n", sim_->Err().c_str());
    std::fprintf(stderr, "%s", Situation().c_str());
    // exit() runs no destructors: the simulator is stopped here.
    kill(sim_->Pid(), SIGCONT);
    sim_.reset();
    std::exit(1);
  }

  void Require(bool condition, const std::string& what) {
    if (!condition) Fail(what);
  }

  // Packets of any type and length, queries now and then, and noise with stray start bytes.
  static constexpr StreamShape kChaotic{.noiseOneIn = 4, .strayStartBytes = true, .queryOneIn = 8};
  // The same without a query or a stray start byte, so that nothing it holds can start a reply.
  static constexpr StreamShape kQuiet{.noiseOneIn = 4};

  // Writes what the line takes now, without waiting; returns how much that was.
  std::size_t Write(const Bytes& bytes, std::size_t from) {
    std::size_t done = from;
    const int master = line_->Master();
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    while (done < bytes.size()) {
      const ssize_t put = write(master, bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    fcntl(master, F_SETFL, flags);
    return done - from;
  }

  // Bytes sent are the simulator's once it has read them; until then they are `unread_`.
  void Sent(const Bytes& bytes, std::size_t count) {
    unread_.insert(unread_.end(), bytes.begin(), bytes.begin() + static_cast<long>(count));
    figures_.bytesSent += count;
  }

  void SendChunk() {
    const std::size_t size = 1 + static_cast<std::size_t>(Draw(Draw(4) == 0 ? 8192 : 512));
    while (backlog_.size() < size) {
      const Bytes item = stream_.Next(kChaotic);
      backlog_.insert(backlog_.end(), item.begin(), item.end());
    }
    const Bytes chunk(backlog_.begin(), backlog_.begin() + static_cast<long>(size));
    const std::size_t put = Write(chunk, 0);
    Sent(chunk, put);
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<long>(put));
  }

  void StopAndContinue() {
    kill(sim_->Pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(Draw(100)));
    kill(sim_->Pid(), SIGCONT);
    ++figures_.stops;
  }

  // The simulator has read `count` of the unread bytes: the expectation follows.
  void Read(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (fed_.size() == kMostFed) {
        fed_.erase(fed_.begin(), fed_.begin() + kMostFed / 2);
        fedFrom_ += kMostFed / 2;
      }
      fed_.push_back({unread_[i], expected_.Trace().size()});
      expected_.Feed(unread_[i]);
    }
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<long>(count));
    figures_.bytesRead += count;
  }

  // Takes what the simulator has sent and printed so far: a full pipe would stop it.
  void TakeReplies() {
    const Bytes got = line_->ReceiveUntilQuiet(0ms);
    replies_.insert(replies_.end(), got.begin(), got.end());
    sim_->WaitForOutSize(static_cast<std::size_t>(-1), 1ms);
  }

  // Waits until the simulator has read everything sent and its trace and replies say so.
  void CatchUp() {
    const bool allRead = WaitUntil(
        [&] {
          if (!backlog_.empty()) {
            const std::size_t put = Write(backlog_, 0);
            Sent(backlog_, put);
            backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<long>(put));
          }
          if (line_->PendingForSlave() == 0) Read(unread_.size());
          TakeReplies();
          return unread_.empty() && backlog_.empty();
        },
        30s);
    Require(allRead, "the simulator did not read what was sent within 30 s");
    WaitUntil(
        [&] {
          sim_->WaitForOutSize(expected_.Trace().size(), 10ms);
          TakeReplies();
          return sim_->Out().size() >= expected_.Trace().size() &&
                 replies_.size() >= expected_.Replies().size();
        },
        30s, 0ms);
    Require(sim_->Out() == expected_.Trace(), "the trace differs from what the bytes read make");
    Require(replies_ == expected_.Replies(), "the replies are not the run's fixed sequence");
    Require(sim_->Err().empty(), "the simulator wrote to standard error");
    // All matched: what a later stop shows starts here.
    fedFrom_ += fed_.size();
    fed_.clear();
    events_.clear();
  }

  // The line's name points nowhere while the line is away. Were it left on the old device, the
  // number of that pseudo-terminal could be handed meanwhile to a pair of another program's,
  // which the simulator would then open in its place.
  void NameNowhere() { dir_.Link("ttyGW", dir_ / "no-line"); }

  // Hangs the line up, checks that the program costs nothing while it is away, and brings it
  // back under the same name on a pseudo-terminal nobody has set up.
  void HangUpAndComeBack() {
    TakeReplies();
    NameNowhere();
    line_.reset();
    const double before = CpuSeconds(sim_->Pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + Draw(200)));
    Require(CpuSeconds(sim_->Pid()) - before < 0.05, "the line away cost CPU");
    line_ = std::make_unique<PtyPair>(PtyPair::Mode::Cooked);
    dir_.Link("ttyGW", line_->SlavePath());
    Require(line_->WaitForSettings(LineConfigured, 10s), "the line that came back was not set up");
    LineCame();
    ++figures_.hangUps;
  }

  // At a point where the trace has caught up: nothing is lost.
  void HangUpCaughtUp() {
    CatchUp();
    events_.push_back("hang-up with everything read, at byte " +
                      std::to_string(figures_.bytesRead) + " of those taken as read");
    HangUpAndComeBack();
  }

  // With bytes in flight: the simulator is stopped, what it has not read is counted and lost
  // with the line. The stretch holds no query, so no reply is cut off with it.
  void HangUpWithLoss() {
    CatchUp();
    if (!expected_.AtPacketBoundary()) return HangUpAndComeBack();
    Bytes quiet;
    while (quiet.size() < 64 + static_cast<std::size_t>(Draw(2000))) {
      const Bytes item = stream_.Next(kQuiet);
      quiet.insert(quiet.end(), item.begin(), item.end());
    }
    // Within what the line's input queue holds, so that every byte sent is counted below.
    if (quiet.size() > 3000) quiet.resize(3000);
    // All read so far: from here on, what the simulator reads is this stretch.
    const long long readBefore = BytesReadBy(sim_->Pid());
    const std::size_t put = Write(quiet, 0);
    Sent(quiet, put);
    std::this_thread::sleep_for(std::chrono::milliseconds(Draw(5)));
    kill(sim_->Pid(), SIGSTOP);
    Require(WaitUntil([&] { return ProcessState(sim_->Pid()) == 'T'; }, 10s),
            "the simulator did not stop");
    // Every byte written is then either read or waiting in the line's input queue, which it
    // reaches a moment after the write.
    std::size_t pending = 0;
    const bool queued = WaitUntil(
        [&] {
          pending = static_cast<std::size_t>(line_->PendingForSlave());
          return static_cast<long long>(pending) + BytesReadBy(sim_->Pid()) - readBefore ==
                 static_cast<long long>(put);
        },
        10s);
    Require(pending <= unread_.size(), "more bytes wait on the line than were sent");
    Require(queued, "the bytes written never all reached the line's input queue");
    Read(unread_.size() - pending);
    events_.push_back("hang-up with " + std::to_string(put) + " bytes written after byte " +
                      std::to_string(figures_.bytesRead - (put - pending)) + ": " +
                      std::to_string(BytesReadBy(sim_->Pid()) - readBefore) +
                      " read by the simulator's count, " + std::to_string(pending) +
                      " waiting, lost");
    figures_.bytesLost += unread_.size();
    unread_.clear();
    TakeReplies();
    NameNowhere();
    line_->CloseMaster();
    kill(sim_->Pid(), SIGCONT);
    ++figures_.lossyHangUps;
    HangUpAndComeBack();
  }

  // The simulator's count and ours where the line last came: its reads of other things (the
  // watch for its line's name) are all made while the line is away.
  void LineCame() { lineCame_ = {BytesReadBy(sim_->Pid()), figures_.bytesRead}; }

  struct Fed {
    unsigned char byte;
    std::size_t traceAt;  // the expected trace's size before it
  };
  // Bytes fed since the trace last matched, at most this many (the latest).
  static constexpr std::size_t kMostFed = 1 << 20;

  PacketStream stream_;
  ScratchDir dir_;
  std::string link_;
  std::unique_ptr<PtyPair> line_;
  std::unique_ptr<ChildProcess> sim_;
  ExpectedGateway expected_;
  Bytes backlog_;  // made, not yet sent
  Bytes unread_;   // sent, not yet read by the simulator
  Bytes replies_;  // received from the simulator
  Figures figures_;
  std::vector<Fed> fed_;
  std::size_t fedFrom_ = 0;          // how many were taken as read before fed_'s first
  std::vector<std::string> events_;  // what the line went through since the trace last matched
  struct {
    long long simulatorRead = 0;
    std::size_t taken = 0;
  } lineCame_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: chaos_soak SIMULATOR [--seed N] [--seconds N | --minutes N]\n");
    return 2;
  }
  unsigned seed = 20261222;
  long seconds = 30;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (option == "--seed") seed = static_cast<unsigned>(value);
    if (option == "--seconds") seconds = value;
    if (option == "--minutes") seconds = value * 60;
  }
  signal(SIGPIPE, SIG_IGN);
  Chaos chaos(argv[1], seed);
  const auto started = Clock::now();
  chaos.Run(std::chrono::seconds(seconds));
  const std::chrono::duration<double> took = Clock::now() - started;
  const Figures& f = chaos.Results();
  std::printf(
      "chaos: seed %u, %.0f s: %zu bytes sent, %zu read, %zu lost at hang-ups; %d packets, %d "
      "queries answered, %d hang-ups (%d with bytes in flight), %d stops; no mismatch\n",
      seed, took.count(), f.bytesSent, f.bytesRead, f.bytesLost, f.packets, f.queries, f.hangUps,
      f.lossyHangUps, f.stops);
  return 0;
}
