// The POSIX backend's state of an open port, and the helpers its files share: opening
// (serial_posix.cpp), reading and writing (transfer_posix.cpp) and reconnecting
// (reconnect_posix.cpp).
#pragma once

#include <string>

#include "serial/port_backend.h"
#include "serial/reapply.h"

struct PortBackend {
  int fd = -1;
  // What a read waits on (epoll, edge-triggered): bytes arriving, and every change of the
  // line's settings, which the kernel announces to the line's writers (n_tty wakes them on
  // every tcsetattr). A line made canonical behind our back shows no bytes until a line ends;
  // this way it is made raw again the moment it changes, and a quiet line wakes nobody.
  int events = -1;
  // While a pseudo-terminal line is away: a handle on its device's inode alone (O_PATH: it holds
  // nothing open), by which the very pair, still there, is told from another of its number.
  int lostNode = -1;
  SettingsMemory settings;
};

// Opens the device that `seen` saw for this process alone, and gives it `wanted`: 0, or the
// error.
int OpenSeenDevice(PortBackend& backend, const std::string& path, const DeviceSnapshot& seen,
                   const LineSettings& wanted);
// Lets go of the handle on a lost line's device node.
void ForgetLostNode(PortBackend& backend);
