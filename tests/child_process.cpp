/*
 * Starts a program through StartChild, collects its standard output and error, and reads its CPU
 * time, wake-ups and bytes read from /proc. The waits on output go through PumpUntil, which
 * repeats Pump; Pump reads the pipes into out_ and err_ and marks a closed pipe with -1.
 * WaitForExit, Running and Kill share exited_ and status_: the process is reaped once, and from
 * then on its number is neither waited for nor signalled. A program that cannot be executed
 * becomes an object that has already exited, with the reason in err_.
 */
#include "tests/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "plumbing/start_child.h"
#include "plumbing/unique_fd.h"
#include "tests/wait_until.h"

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  // Close-on-exec keeps these ends out of other programs the test starts; a write end inherited
  // there would hold back end-of-file after this child has gone.
  PipeEnds out;
  PipeEnds err;
  if (!OpenPipe(out, O_CLOEXEC) || !OpenPipe(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  const UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  const UniqueFd toFile(
      options.stdoutPath.empty()
          ? -1
          : open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ChildPlan plan;
  // A test or benchmark that is itself killed (a signal, a closed pipe) takes its programs
  // with it, instead of leaving simulators waiting for lines that are gone.
  plan.dieWithParent = true;
  plan.endIfParentGone = true;
  // A given descriptor wins over a path, and the pipe is used when neither applies.
  const int toOut = options.stdoutFd >= 0 ? options.stdoutFd
                    : toFile.Valid()      ? toFile.Get()
                                          : out.write.Get();
  plan.dup2s = {{toOut, STDOUT_FILENO},
                {err.write.Get(), STDERR_FILENO},
                {options.stdinFd >= 0 ? options.stdinFd : devNull.Get(), STDIN_FILENO}};
  plan.closed = options.closed;
  plan.unsetEnvironment = options.unset;
  plan.setEnvironment.assign(options.set.begin(), options.set.end());
  plan.argv = argv;
  plan.searchPath = true;
  const ChildStart start = StartChild(plan);
  if (start.failure == ChildFailure::kPipe || start.failure == ChildFailure::kFork) {
    throw std::runtime_error("fork failed");
  }
  // Released only after the throw above: a constructor that throws runs no destructor, so until
  // here the locals must own the pipes.
  outPipe_ = out.read.Release();
  errPipe_ = err.read.Release();
  if (start.failure == ChildFailure::kExec) {
    // As a shell reports a program it cannot run.
    err_ = "exec " + argv[0] + ": " + std::strerror(start.error) + "\n";
    // pid_ stays -1, so exited_ must be set: waitpid(-1) would reap any child of the test. The
    // status is encoded as waitpid would give it, and ExitCode turns it back into 127.
    exited_ = true;
    status_ = W_EXITCODE(127, 0);
    return;
  }
  pid_ = static_cast<pid_t>(start.pid);
}

ChildProcess::~ChildProcess() {
  // The hook runs before Kill and before the pipes close, so it can still signal the process and
  // read what it prints.
  if (finish_ && Running()) finish_(*this);
  Kill();
  if (outPipe_ >= 0) close(outPipe_);
  if (errPipe_ >= 0) close(errPipe_);
}

bool ChildProcess::Pump(std::chrono::milliseconds wait) {
  pollfd pipes[2] = {{outPipe_, POLLIN, 0}, {errPipe_, POLLIN, 0}};
  if (outPipe_ < 0 && errPipe_ < 0) return false;
  const int ready = poll(pipes, 2, static_cast<int>(wait.count()));
  // A time-out or an interrupted poll says nothing about the pipes, so they still count as open.
  if (ready <= 0) return true;
  const auto drain = [this](int& fd, short revents, std::string& into) {
    // Any event leads to a read, not just POLLIN: a writer that has gone may show as POLLHUP
    // alone, and the read of 0 bytes is what closes the pipe here. poll skips a descriptor of -1.
    if (fd < 0 || revents == 0) return;
    char buffer[65536];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      Append(into, buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  };
  drain(outPipe_, pipes[0].revents, out_);
  drain(errPipe_, pipes[1].revents, err_);
  return outPipe_ >= 0 || errPipe_ >= 0;
}

void ChildProcess::Append(std::string& into, const char* data, std::size_t size) const {
  const std::size_t from = into.empty() ? 0 : into.size() - 1;  // a CR may end the last chunk
  into.append(data, size);
  if (!translateCrLf_) return;
  // Compacts in place, starting at the last byte held before. With "ab\r" held and "\nc" arriving,
  // the scan starts at index 2, drops the CR and leaves "ab\nc". A CR at the very end stays until
  // the next chunk shows what follows it.
  std::size_t kept = from;
  for (std::size_t i = from; i < into.size(); ++i) {
    if (into[i] == '\r' && i + 1 < into.size() && into[i + 1] == '\n') continue;
    into[kept++] = into[i];
  }
  into.resize(kept);
}

bool ChildProcess::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  bool open = true;
  // Each check reads what the pipes have, waiting on them a slice at a time; closed pipes end
  // the wait, as nothing more can come.
  WaitUntil(
      [&] {
        // Checked before reading, so output that already satisfies the condition returns at once.
        if (done() || !open) return true;
        open = Pump(5ms);
        return done() || !open;
      },
      timeout, 0ms);
  // The wait also ends on closed pipes or time-out, so the condition itself is asked for the
  // answer.
  return done();
}

bool ChildProcess::WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return PumpUntil([&] { return out_.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::WaitForOutSize(std::size_t size, std::chrono::milliseconds timeout) {
  return PumpUntil([&] { return out_.size() >= size; }, timeout);
}

bool ChildProcess::WaitForErrLines(std::size_t lines, std::chrono::milliseconds timeout) {
  return PumpUntil(
      [&] { return static_cast<std::size_t>(std::count(err_.begin(), err_.end(), '\n')) >= lines; },
      timeout);
}

void ChildProcess::ReadUntilClosed(std::chrono::milliseconds timeout) {
  // A condition that never holds leaves closed pipes or the time-out to end the wait.
  PumpUntil([] { return false; }, timeout);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const bool exited = WaitUntil(
      [&] {
        if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        if (exited_) return true;
        // Reading goes on during the wait, because a child blocked on a full pipe would never
        // reach its exit.
        Pump(4ms);
        return false;
      },
      timeout);
  if (!exited) return std::nullopt;
  // Takes the output still in the pipes. It is bounded, since a descendant of the program may hold
  // a write end open.
  ReadUntilClosed(1s);
  return status_;
}

bool ChildProcess::Running() {
  // This check may itself reap the process; the status is kept for a later WaitForExit.
  if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

bool ChildProcess::Terminate(std::chrono::milliseconds timeout) {
  if (!Running()) return true;
  // Running() has just found it unreaped, so its number cannot have passed to another process.
  kill(pid_, SIGTERM);
  return WaitForExit(timeout).has_value();
}

void ChildProcess::Kill() {
  // A pid of -1 given to kill would signal every process the test is allowed to signal.
  if (pid_ <= 0 || exited_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  exited_ = true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  // Copies until end-of-file instead of asking for the size, which /proc files report as 0.
  text << file.rdbuf();
  return text.str();
}

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // The first field after the name is number 3, the state. utime and stime are in clock ticks: 250
  // and 50 at 100 ticks a second make 3.0 seconds.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long WakeUps(pid_t pid) {
  long long total = 0;
  // Without throwing: a thread, or the process, may end while its tasks are listed.
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
       !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
    std::istringstream status(ReadFile(task->path() / "status"));
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      // The key must start the line, as "nonvoluntary_ctxt_switches:" contains it too. A thread
      // that ended after being listed reads as empty and adds nothing.
      if (line.rfind(key, 0) == 0) total += std::atoll(line.c_str() + key.size());
    }
  }
  return total;
}

int ExitCode(ChildProcess& process, std::chrono::milliseconds timeout) {
  const auto status = process.WaitForExit(timeout);
  if (!status) return -1;
  // waitpid is called here without asking for stops, so a status that is not an exit is a death by
  // signal: SIGKILL, 9, gives 137.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

long long BytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    // The count covers reads from files as well as from the line, so a caller measures a stretch
    // by the difference of two calls.
    if (line.rfind("rchar:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}
