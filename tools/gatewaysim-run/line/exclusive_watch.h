// Gives back a host's line that was left exclusive. GNU screen and OpenBSD cu set TIOCEXCL on
// the line they open and never clear it. On a serial port the flag goes with the port's last
// close; we hold the host's end for the whole run, so on ours it would stay, and every later
// open by a user other than root would fail with "Device or resource busy".
//
// An inotify watch of the device hears each last close of an open of it (a descriptor shared by
// dup or fork closes once). At a close that leaves the flag set and no other program holding
// the line (line_holders.h), the flag is cleared, through our own descriptor, and `cleared` is
// told. Opens are not counted: inotify merges two like events in a row, so a count would drift.
// Our own open is made before the watch and never closed while it lasts. The watch is an event:
// an idle line costs no wake-up.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "plumbing/unique_fd.h"

struct ExclusiveWatch {
  UniqueFd events;  // the inotify instance
  PipeEnds stop;    // a byte here ends the thread
  // Told, on the watch's thread, each time the flag was cleared.
  std::function<void()> cleared;
  // Guarded by `mutex`: the device watched, its watch, and the watch's own descriptor of it (so
  // that nothing it does can touch a descriptor closed meanwhile).
  std::mutex mutex;
  std::string device;
  int watch = -1;
  UniqueFd line;
  std::thread thread;
};

// Starts the watch, with nothing watched yet; false with `error` ("cannot watch the host's
// line: ...") on failure.
bool StartExclusiveWatch(ExclusiveWatch& watch, std::function<void()> cleared, std::string& error);

// Watches `device` in place of what was watched, through a descriptor of our own duplicated
// from `held`, which is open already. False, with nothing watched and errno set, when the watch
// cannot be made.
bool WatchLine(ExclusiveWatch& watch, const std::string& device, int held);

// Watches nothing, and lets go of the descriptor: before our own open of the device closes.
void UnwatchLine(ExclusiveWatch& watch);

// Stops the thread and lets go of everything; does nothing to a watch that was not started.
void StopExclusiveWatch(ExclusiveWatch& watch);
