#include "tools/gatewaysim-run/line/line_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "plumbing/unique_fd.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool IsNumber(const char* name) {
  return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// The links are read, never followed: a look at what a descriptor names touches nothing of it
// (a stat through them could wait on a file system that does not answer).
bool Holds(int process, const std::string& device) {
  const int fds = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return false;  // gone meanwhile, or not ours to see
  const Dir dir(::fdopendir(fds));
  if (!dir) {
    ::close(fds);
    return false;
  }
  char target[256];
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!IsNumber(entry->d_name)) continue;
    const ssize_t size = ::readlinkat(fds, entry->d_name, target, sizeof target);
    if (size > 0 && static_cast<std::size_t>(size) == device.size() &&
        std::memcmp(target, device.data(), device.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool HeldByAnotherProcess(const std::string& device) {
  const Dir proc(::opendir("/proc"));
  if (!proc) return false;
  const int procFd = ::dirfd(proc.get());
  const long self = static_cast<long>(::getpid());
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!IsNumber(entry->d_name) || std::strtol(entry->d_name, nullptr, 10) == self) continue;
    const UniqueFd process(::openat(procFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (process.Valid() && Holds(process.Get(), device)) return true;
  }
  return false;
}
