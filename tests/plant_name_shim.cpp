// Loaded into gatewaysim-run (LD_PRELOAD) to play the user who plants a file at the name a
// failed run's log is about to be given: the first time an open file is linked into place from
// /proc/self/fd, a file of that user's is made at the name just before.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const auto real = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
  static bool planted = false;
  if (!planted && std::strncmp(from, "/proc/self/fd/", 14) == 0) {
    planted = true;
    const int fd = openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t ignored = write(fd, "planted\n", 8);
      close(fd);
    }
  }
  return real(fromDir, from, toDir, to, flags);
}
