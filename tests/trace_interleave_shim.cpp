// Loaded into the programs of a run (LD_PRELOAD) to play a busy machine at the worst moment for
// a file that the simulator's trace shares with another writer (the wire log, the host): once
// the simulator has put the first piece of its trace in the file, it goes on only after someone
// else has written there too (10 s at most), so that the other's lines land inside the trace.
// Every other program is left alone.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

off_t SizeOfStandardOutput() {
  struct stat status {};
  if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

// Until the file behind standard output is written again, by another: the simulator writes
// nothing meanwhile.
void AwaitAnotherWriter() {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return;
  const std::string self = "/proc/self/fd/" + std::to_string(STDOUT_FILENO);
  if (inotify_add_watch(watch, self.c_str(), IN_MODIFY) >= 0) {
    pollfd written{watch, POLLIN, 0};
    while (poll(&written, 1, 10000) < 0 && errno == EINTR) {
    }
  }
  close(watch);
}

}  // namespace

extern "C" int fflush(FILE* stream) {
  using Fflush = int (*)(FILE*);
  static const auto real = reinterpret_cast<Fflush>(dlsym(RTLD_NEXT, "fflush"));
  static bool waited = false;
  if (waited || stream != stdout || std::strcmp(program_invocation_short_name, "gatewaysim") != 0) {
    return real(stream);
  }
  const off_t before = SizeOfStandardOutput();
  const int result = real(stream);
  const off_t after = SizeOfStandardOutput();
  if (before >= 0 && after > before) {
    waited = true;
    AwaitAnotherWriter();
  }
  return result;
}
