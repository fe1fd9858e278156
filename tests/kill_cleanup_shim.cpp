// Loaded into gatewaysim-run (LD_PRELOAD) to play another program (the OOM killer, a clean-up
// script) that kills the link's cleanup process during the run's start-up: when the run opens
// its first pseudo-terminal, its only child is the cleanup process, which is killed, and the
// open goes on once it is dead. Every other program is left alone.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" int posix_openpt(int flags) {
  using PosixOpenpt = int (*)(int);
  static const auto real = reinterpret_cast<PosixOpenpt>(dlsym(RTLD_NEXT, "posix_openpt"));
  static bool killed = false;
  if (!killed && std::strcmp(program_invocation_short_name, "gatewaysim-run") == 0) {
    killed = true;
    const std::string self = std::to_string(getpid());
    std::ifstream children("/proc/" + self + "/task/" + self + "/children");
    for (pid_t child = 0; children >> child;) {
      kill(child, SIGKILL);
      // Dead, and left for the run to reap.
      siginfo_t ended{};
      while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
    }
  }
  return real(flags);
}
