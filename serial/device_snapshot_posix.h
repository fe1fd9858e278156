// What a name stands for on Linux, looked at without opening anything: every link met on the
// way to the device (links to folders included), then the device. And a watch on the folders
// those lie in, so that a line that comes back is noticed the moment its name is made anew.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "serial/line_life.h"

// A look at a name, with where it went.
struct NameLook {
  DeviceSnapshot seen;
  // Every path looked at on the way: each link, then the device, or the first that is missing.
  std::vector<std::string> paths;
  // The errno that explains a snapshot that is not `present`: the name leads nowhere (ENOENT,
  // ELOOP, EACCES, ENOTDIR), to a folder (EISDIR), or to no character device (ENOTTY).
  int why = 0;
};

NameLook LookAt(const std::string& name);

// Whether a device number is a pseudo-terminal's, whose number goes to the next pair made.
bool IsPseudoTerminal(dev_t device);

// Whether an open descriptor is the very device that `seen` saw.
bool IsWhatWasSeen(const struct stat& opened, const DeviceSnapshot& seen);

// An inotify watch on the folders on a name's way that can bring a line back (devpts cannot);
// closed with it.
struct NameWatch {
  NameWatch();
  ~NameWatch();
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;

  // Watches the folders of `paths` for those names being made, removed or changed.
  void Follow(const std::vector<std::string>& paths);
  // Blocks until one of the names followed changed, or `interval` passed; in a busy folder,
  // for the whole interval.
  void Rest(std::chrono::milliseconds interval);
  // Whether one of `paths` was made (created, or renamed into place) since the watch began.
  bool SawMade(const std::vector<std::string>& paths) const;
  // Gives the descriptor back, for a process that has no other to spare; rests then sleep.
  void Close();

  int fd = -1;
  std::vector<std::pair<int, std::string>> folders;  // watch descriptor, folder
  std::set<std::string> names;                       // the paths followed
  std::set<std::string> made;                        // the paths seen made
  bool busy = false;  // the last rest saw other names change, and none of ours
};
