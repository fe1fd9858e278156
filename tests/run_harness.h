// What the gatewaysim-run tests share: a fixture that runs gatewaysim-run as a user runs it,
// host software (a pyserial program, shell commands) against the real gatewaysim on a virtual
// null-modem, and sees that nothing of the run is left behind afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/pty_pair.h"
#include "tests/unprivileged.h"

// What examples/host.py prints of the first reply.
extern const std::string kHostSaysFirstReply;

class RunTest : public testing::Test {
 protected:
  // Orphans come to us rather than to init, so that every one of them is reaped here.
  // No core files from the signals a test sends (SIGQUIT, SIGSEGV).
  void SetUp() override;

  // Whatever way the run ended: no simulator left, and nothing left in the temporary folder.
  void TearDown() override;

  std::unique_ptr<ChildProcess> Run(std::vector<std::string> arguments, ChildOptions options = {});

  // `argv` as it is, gatewaysim-run somewhere in it.
  std::unique_ptr<ChildProcess> RunAs(const std::vector<std::string>& argv,
                                      ChildOptions options = {});

  // A simulator of the test's own: a shell script `body`, in which $GATEWAYSIM is the real one.
  std::string SimulatorScript(const std::string& body);

  // A fifo the command waits on (`read x < FIFO`) until Release().
  std::string MakeFifo();
  void Release(const std::string& fifo);

  // Waits a little until nothing of the run is left, the command's processes included.
  bool NothingOfTheRunLeft();

  // The path a run announces its kept log at ("" when it announces none).
  static std::string KeptLogIn(const std::string& err);

  // ASAN_OPTIONS as the test was given them, with `more`.
  static std::string AsanOptionsWith(const std::string& more);

  // Waits a little for the run's simulator to go. Then ends whatever of the run is left, so that
  // a failed test leaves nothing behind either.
  bool NoSimulatorLeft();

  std::string Tag() const;
  std::vector<pid_t> Simulators() const;

  // What the run's simulator has traced so far, read through its standard output (the run's
  // log, which has no name of its own until the run keeps it).
  std::string SimulatorTrace() const;

  // Removes the logs that runs whose command failed kept for the user; returns how many.
  int RemoveKeptLogs();

  // A sticky folder anyone may write to, as /tmp is, and beside it a file of the user's own in
  // a folder of their own: where another user's links and files are planted, and what they aim at.
  void MakeFolderOpenToAll(std::string& folder);
  void MakeOwnFile(std::string& own, std::string& target);

  ScratchDir temporary;
  ScratchDir scratch;
  std::string marker = std::to_string(getpid()) + "-" +
                       testing::UnitTest::GetInstance()->current_test_info()->name();
  bool keepsTemporaryFiles = false;

  void AnswersEachRequestInOrder(bool socket);
};

// `bytes` in hex, a space between pairs.
std::string HexOf(const Bytes& bytes);

// The gatewaypeer built beside gatewaysim-run.
std::string PeerBesideUs();

// Waits until the wire log `wire` holds `line` (without its time), for `timeout` at most.
bool WaitForWireLine(const std::string& wire, const std::string& line,
                     std::chrono::milliseconds timeout);
