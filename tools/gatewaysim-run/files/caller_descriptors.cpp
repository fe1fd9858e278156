#include "tools/gatewaysim-run/files/caller_descriptors.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstring>

CallerDescriptors ListCallerDescriptors() {
  CallerDescriptors given;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    // Without /proc, /dev/fd/N is no path to a descriptor either: only the standard streams
    // can be named, through the names a shell gives them.
    for (int fd = 0; fd < 3; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) given.fds.push_back(fd);
    }
    return given;
  }
  // The listing's own descriptor is ours, not the caller's.
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    int fd = -1;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, fd).ptr == end && fd >= 0 && fd != own) {
      given.fds.push_back(fd);
    }
  }
  ::closedir(listing);
  return given;
}

bool GivenByCaller(const CallerDescriptors& given, int fd) {
  return std::find(given.fds.begin(), given.fds.end(), fd) != given.fds.end();
}
