// The descriptors whoever started us gave us. /dev/fd/N and /dev/stdout are to name one of
// those, never one of the run's own (the link's cleanup process's socket, a pipe of the
// relay's): so they are listed first thing, before the run opens anything, even before a
// standard stream that was left closed is filled in.
#pragma once

#include <vector>

struct CallerDescriptors {
  std::vector<int> fds;  // in no particular order
};

// What is open now, which at the very start of main is only what the caller gave.
CallerDescriptors ListCallerDescriptors();

bool GivenByCaller(const CallerDescriptors& given, int fd);
