// Following a path the run writes through (--log, --wire, --pcap, --link) part by part, under
// the kernel's protected-symlinks rule whatever its sysctl says: a link in a folder anyone may
// write to is followed only when it is ours or the folder owner's.
#pragma once

#include <sys/types.h>

#include <string>

#include "plumbing/unique_fd.h"

// Where a walk ended: the folder its last part is in, or why it stopped short (a link refused,
// or a system call's errno).
struct Walk {
  UniqueFd folder;   // the folder the last part is in (O_PATH)
  std::string last;  // the last part, no link that we were to follow
  bool refused = false;
  int code = 0;
  bool kernelFollows = false;  // the last part is a link of /proc's, opened as the kernel does
};

// Follows `path` part by part, every link on the way included, as the kernel would, except that
// a link of another user's (the folder owner's aside) in a folder open to all is refused. The
// last part is followed too when `followLast`; without it, it is left as it is, for a name that
// is to be made there (a link of our own) rather than opened.
Walk WalkTo(const std::string& path, bool followLast = true);

// Whether `folder` is one anyone may write to and only owners may remove from (/tmp), with its
// owner in `owner`.
bool OpenToAll(int folder, uid_t& owner);

// What a refused walk says.
std::string WillNotFollow(const std::string& path);
