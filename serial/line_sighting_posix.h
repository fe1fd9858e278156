// What a name stands for on Linux, looked at without opening anything: each link on the way to
// the device, then the device. And a watch on the folders those lie in, so that a line that
// comes back is noticed the moment its name is made anew.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "serial/line_life.h"

// `why` receives the errno that explains a sighting that is not `present`: the name leads
// nowhere (ENOENT, ELOOP, EACCES), to a folder (EISDIR), or to something that is no character
// device (ENOTTY).
LineSighting LookAt(const std::string& name, int& why);

// Whether an open descriptor is the very device that `seen` saw.
bool IsWhatWasSeen(const struct stat& opened, const LineSighting& seen);

// An inotify watch on the folders of `name` and of every link on its way; closed with it.
struct NameWatch {
  explicit NameWatch(const std::string& name);
  ~NameWatch();
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;

  // Blocks until something changed in a watched folder or `interval` passed.
  void Rest(std::chrono::milliseconds interval) const;

  int fd = -1;
};
