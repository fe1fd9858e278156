// A simulator (gatewaysim, or a wrapper script around it) started on one end of a virtual
// null-modem that this program holds the other end of. POSIX only (spawn_posix.cpp): Windows has
// no built-in virtual null-modem, and spawn_win32.cpp says so.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

struct SpawnedSimulator {
  long pid = -1;
  // Our own open of the simulator's end, held so that the line stays up while the simulator
  // starts (a pseudo-terminal reads as hung up while nobody has its other end open), and let go
  // when the simulator ends, which hangs the line up and so wakes any read waiting on it.
  std::atomic<int> heldEnd{-1};
  // The master of the simulator's lifeline, its controlling terminal: while we hold it the
  // simulator lives, and once it closes (however we end) the simulator's session is hung up.
  std::atomic<int> lifeline{-1};
  std::thread watcher;  // waits for the simulator's end
  std::atomic<bool> ended{false};
  // A pipe's ends: the read end reads as at its end once the simulator has ended and `status`
  // holds how, which is what a wait for that end waits on, as on a pidfd. StopSimulator closes
  // them.
  int endSignal = -1;
  std::atomic<int> endSignalWrite{-1};
  int status = 0;  // as waitpid gives it, once `ended`
};

// Where the simulator's standard output (its trace) and standard error go: one of our
// descriptors, or -1 for the same as ours.
struct SimulatorOutput {
  int trace = -1;
  int errors = -1;
};

// Why a simulator cannot be spawned here, or nullptr where it can.
const char* WhySpawnIsUnavailable();

// The gatewaysim that stands beside this program.
std::string SimulatorBesideUs();

// Starts `program` with COM2 set to `device` and its output where `output` says. However this
// program ends, SIGKILL included, the simulator and everything it started end with it. On
// failure (it cannot be run) returns false with `error`.
bool SpawnSimulator(const std::string& program, const std::string& device,
                    const SimulatorOutput& output, SpawnedSimulator& simulator, std::string& error);

// Says how the simulator ended ("the simulator exited with status 0"), or "" while it runs.
std::string SimulatorExit(const SpawnedSimulator& simulator);

// Waits up to `limit` for the simulator to end, on the end itself: true once it has.
bool AwaitSimulatorEnd(const SpawnedSimulator& simulator, std::chrono::milliseconds limit);

// Stops it and everything it started (politely, then not) and waits for it.
void StopSimulator(SpawnedSimulator& simulator);
