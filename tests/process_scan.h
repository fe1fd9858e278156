// Finding the processes a test's program started, wherever they went: each run marks its
// environment, which every process it starts inherits.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Processes still alive (not zombies) whose environment holds `marker`.
std::vector<pid_t> AliveWithMarker(const std::string& marker);

// Its name as the kernel shows it ("gatewaysim").
std::string ProcessName(pid_t pid);

// Its state as the kernel shows it: 'R', 'S', 'T' (stopped), 'Z'...; 0 when it is gone.
char ProcessState(pid_t pid);
