// Loaded into the programs of a run (LD_PRELOAD) to play a busy machine at the worst moment for
// gatewaypeer: its query is written, and the wait for it to drain begins only once the line has
// hung up (10 s at most), as when the query was answered and the line went while gatewaypeer
// was not yet scheduled again. Every other program is left alone.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cstring>

extern "C" int tcdrain(int fd) {
  using Tcdrain = int (*)(int);
  static const auto real = reinterpret_cast<Tcdrain>(dlsym(RTLD_NEXT, "tcdrain"));
  if (std::strcmp(program_invocation_short_name, "gatewaypeer") == 0) {
    // No events asked for: only the other end's going (or an error) ends the wait.
    pollfd gone{fd, 0, 0};
    while (poll(&gone, 1, 10000) < 0 && errno == EINTR) {
    }
    // The hang-up itself follows the other end's close: once it has come, every request but
    // one fails.
    int queued = 0;
    for (int looks = 0; looks < 10000 && ioctl(fd, TIOCOUTQ, &queued) == 0; ++looks) {
      const timespec rest{0, 1000000};
      nanosleep(&rest, nullptr);
    }
  }
  return real(fd);
}
