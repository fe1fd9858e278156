// A pseudo-terminal pair for tests: the code under test opens the slave by its path, the test
// plays the peer on the master. Both ends start raw, so nothing the test sends is echoed or
// translated before the code under test has configured the line.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plumbing/pty_ends.h"

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class PtyPair {
 public:
  // Raw, or as the kernel makes a new terminal: cooked and echoing, as a line nobody has set up.
  enum class Mode { Raw, Cooked };

  explicit PtyPair(Mode mode = Mode::Raw);
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return ends_.slaveName; }
  int Master() const { return ends_.master.Get(); }

  // The peer's side.
  void Send(const Bytes& bytes);
  // Up to `count` bytes: returns early only when `timeout` runs out.
  Bytes Receive(std::size_t count, std::chrono::milliseconds timeout = 5s);
  // Whatever arrives until the line has been quiet for `quiet`.
  Bytes ReceiveUntilQuiet(std::chrono::milliseconds quiet);

  // The line settings as the slave side sees them.
  termios Settings() const;
  // Puts the line back as the kernel made it (cooked and echoing), as if nobody had set it up.
  void SetCooked() const;
  // Sets both speeds, as someone who set the line up before us may have.
  void SetSpeed(speed_t speed) const;
  // Changes the line's settings as another program does behind the back of the one that holds
  // it (`stty -F /dev/pts/N ixon`): `change` is given them as they are now.
  void ChangeSettings(void (*change)(termios&)) const;
  // Waits until the slave's settings satisfy `ready` (someone has configured the line).
  bool WaitForSettings(bool (*ready)(const termios&), std::chrono::milliseconds timeout = 10s);

  // Bytes sent but not yet read by the slave side.
  int PendingForSlave() const;
  // Waits until exactly `count` bytes sent wait on the slave side (0: it has read them all).
  bool WaitForPending(int count, std::chrono::milliseconds timeout = 5s) const;

  // Locks hardware handshaking off, as an administrator can lock a port: the line then refuses
  // RTS/CTS. False where locking needs a privilege the test lacks (CAP_SYS_ADMIN).
  bool LockHandshakingOff() const;

  // Hangs up the line: the slave side sees the other end go away.
  void CloseMaster();
  // Lets an unprivileged user (see unprivileged.h) open the slave, as the owner of a real port
  // would; a no-op when the test itself is unprivileged.
  void GiveToUnprivileged() const;

 private:
  // The slave is held open so that the pair survives while the code under test opens and
  // closes it.
  PtyEnds ends_;
  termios cooked_{};
};

// Makes pairs as the kernel hands numbers out, holding each (so that each takes a new number),
// until one gets `slavePath`'s number again or a hundred were made: the kernel frees a number a
// moment after its pair's last close. `held` keeps them all; its last is the one to use, which
// has that number unless the kernel never handed it out again.
void MakePairsUntilTheNumberReturns(const std::string& slavePath, PtyPair::Mode mode,
                                    std::vector<std::unique_ptr<PtyPair>>& held);

// The line has been set up by gatewaysim: raw mode and RTS/CTS on.
bool LineConfigured(const termios& settings);

// Which of the settings a program may change on a line differ between `before` and `after`
// ("speed c_lflag VMIN"): empty when the line is as it was.
std::string SettingsChanged(const termios& before, const termios& after);

// Pairs made and closed elsewhere on the machine, `perSecond` of them, in a thread of its own
// until it goes, as a busy build host or a terminal multiplexer makes them: each puts a node in
// /dev/pts and takes it away again.
class PtyChurn {
 public:
  explicit PtyChurn(int perSecond);
  ~PtyChurn();
  PtyChurn(const PtyChurn&) = delete;
  PtyChurn& operator=(const PtyChurn&) = delete;

  long long Made() const { return made_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> made_{0};
  std::thread thread_;
};
