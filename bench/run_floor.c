/* The floor for gatewaysim-run's own cost, as a benchmark contender only, never shipped: the
 * least program that runs a command against the simulator. One pseudo-terminal pair, the
 * simulator started on its slave, its set-up heard through the master's packet mode (the slave's
 * flow control going off is reported there), the command run and waited for, the simulator
 * ended and waited for. No relay, no link, no log, no clean-up for a death of its own.
 *
 *   run_floor GATEWAYSIM COMMAND [ARGUMENT...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static pid_t Start(char** argv, const char* device) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("COM2", device, 1);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 125;
  const char* device = ptsname(master);
  const int slave = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return 125;
  struct termios settings;
  tcgetattr(slave, &settings);
  cfmakeraw(&settings);
  settings.c_iflag |= IXON;
  tcsetattr(slave, TCSANOW, &settings);
  const int on = 1;
  ioctl(master, TIOCPKT, &on);
  char* simulatorArgv[] = {argv[1], NULL};
  const pid_t simulator = Start(simulatorArgv, device);
  /* The first change (raw, so flow control off) is reported; the rest follow at once. */
  struct pollfd ready = {master, POLLPRI, 0};
  if (poll(&ready, 1, 10000) <= 0) return 125;
  char report;
  if (read(master, &report, 1) != 1) return 125;
  for (int looks = 0; tcgetattr(slave, &settings) == 0 && (settings.c_cflag & CRTSCTS) == 0;
       ++looks) {
    if (looks == 100000) return 125;
    const struct timespec rest = {0, 20000};
    nanosleep(&rest, NULL);
  }
  int status = 0;
  const pid_t command = Start(argv + 2, device);
  waitpid(command, &status, 0);
  kill(simulator, SIGTERM);
  waitpid(simulator, NULL, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
