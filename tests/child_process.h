// Runs a program as a user would, with its standard output and error on pipes that the test
// reads while it plays the peer. The process is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

struct ChildOptions {
  ChildOptions& Set(const std::string& name, const std::string& value) {
    set[name] = value;
    return *this;
  }
  ChildOptions& Unset(const std::string& name) {
    unset.push_back(name);
    return *this;
  }

  std::map<std::string, std::string> set;  // environment variables to set
  std::vector<std::string> unset;          // and to remove
  std::string stdoutPath;  // standard output to this file ("/dev/null" to drop it), not a pipe
  std::vector<int>
      closed;  // standard descriptors (0 to 2) to leave closed, as a careless parent may
  // Standard input from this descriptor (a pipe's read end, say) instead of /dev/null, and
  // standard output to this one instead of the pipe the test reads.
  int stdinFd = -1;
  int stdoutFd = -1;
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Everything read so far.
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  // Reads CR LF as LF from now on, for programs whose runtime writes text that way.
  void TranslateCrLf() { translateCrLf_ = true; }

  // Reads both pipes until standard output holds `text` (true) or `timeout` runs out.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Reads both pipes until standard output holds at least `size` bytes.
  bool WaitForOutSize(std::size_t size, std::chrono::milliseconds timeout = 10s);
  // Reads both pipes until standard error holds `lines` line ends.
  bool WaitForErrLines(std::size_t lines, std::chrono::milliseconds timeout = 10s);
  // Reads both pipes until both are closed, or `timeout`.
  void ReadUntilClosed(std::chrono::milliseconds timeout = 10s);
  // Waits for the exit; returns its status as waitpid gives it, or nothing on time-out.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 10s);
  bool Running();

  void Kill();
  // Asks it to stop (SIGTERM) and waits; false when it did not stop within `timeout`.
  bool Terminate(std::chrono::milliseconds timeout = 30s);
  // Runs `finish` when the object goes while the process is still running, before the kill:
  // a wrapper such as Valgrind can then be asked for its verdict.
  void OnFinish(std::function<void(ChildProcess&)> finish) { finish_ = std::move(finish); }

 private:
  // One poll over both pipes, reading what is there; false when both are closed.
  bool Pump(std::chrono::milliseconds wait);
  // Reads both pipes until `done` holds, `timeout` runs out or both pipes are closed.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  void Append(std::string& into, const char* data, std::size_t size) const;

  std::function<void(ChildProcess&)> finish_;
  pid_t pid_ = -1;
  bool translateCrLf_ = false;
  int outPipe_ = -1;
  int errPipe_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

// Its exit code as a shell shows it (128 + N for signal N), or -1 when it did not end within
// `timeout`: it hung.
int ExitCode(ChildProcess& process, std::chrono::milliseconds timeout = 30s);

// Seconds of CPU (user + system) the process has used so far, from /proc.
double CpuSeconds(pid_t pid);

// How often the process has woken so far: the voluntary context switches of all its threads
// (voluntary_ctxt_switches in /proc/PID/task/*/status).
long long WakeUps(pid_t pid);

// Bytes the process has had from read calls so far (rchar in /proc/PID/io), all threads.
long long BytesReadBy(pid_t pid);

// The whole of a file's contents; empty when it cannot be read.
std::string ReadFile(const std::string& path);
