// Ending the process group a command ran in, with whatever it left running there: by the run
// once the command has ended, and by the link's cleanup process when the run dies first.
#pragma once

#include <sys/types.h>

#include <chrono>

// How long what is left has to end on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kGroupGrace{2000};

// Ends process group `group`, politely (a stopped one is woken to hear it), then after `grace`
// not; those of its processes that are our children are waited for. Returns at once when the
// group is empty.
void EndProcessGroup(pid_t group, std::chrono::milliseconds grace = kGroupGrace);
