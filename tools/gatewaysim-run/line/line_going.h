// When a pseudo-terminal's number is free again. The kernel frees it once every open of the
// terminal is closed, the host's included, which may be long after its node left /dev/pts (the
// node goes with the master). The terminal's inode goes with that last close, and an inotify
// watch on the inode hears of it, whatever else comes and goes in /dev/pts meanwhile.
#pragma once

#include <string>

#include "plumbing/unique_fd.h"

// A watch on the terminal open as `slave`, taken through our own open of it: valid once it is
// set, so that it may be closed right after. Invalid where inotify is not to be had.
UniqueFd WatchTerminalGoing(int slave);
// A watch on the terminal that `device` names now, while its node is there; invalid if none.
UniqueFd WatchDeviceGoing(const std::string& device);
// Takes what the watch heard, without waiting: true once the terminal has gone (or the watch
// lost count and may have missed it).
bool TerminalGone(int watch);
