// Whether a program other than us holds a device open, as fuser tells it: by the links of each
// process's /proc/PID/fd. Only the processes whose descriptors we may look at are seen (our own
// user's, or all of them as root); one that we may not see is taken to hold nothing.
#pragma once

#include <string>

// True when a descriptor of a process other than ours names `device` ("/dev/pts/N").
bool HeldByAnotherProcess(const std::string& device);
