#include "tests/pty_relay.h"

#include <poll.h>
#include <unistd.h>

PtyRelay::PtyRelay() : thread_([this] { Run(); }) {}

PtyRelay::~PtyRelay() {
  stop_ = true;
  thread_.join();
}

void PtyRelay::Run() {
  const int ends[2] = {first_.Master(), second_.Master()};
  while (!stop_) {
    pollfd readable[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
    // Short, so that the relay sees its stop soon; a master whose slave is closed polls as hung
    // up, which is waited out the same way.
    if (poll(readable, 2, 10) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((readable[i].revents & POLLIN) == 0) continue;
      unsigned char buffer[4096];
      const ssize_t got = read(ends[i], buffer, sizeof buffer);
      for (ssize_t done = 0; got > 0 && done < got;) {
        const ssize_t put = write(ends[1 - i], buffer + done, static_cast<std::size_t>(got - done));
        if (put <= 0) break;
        done += put;
      }
    }
    // No end has anyone on it yet: don't spin on the hang-up.
    if ((readable[0].revents & POLLHUP) != 0 || (readable[1].revents & POLLHUP) != 0) {
      usleep(5000);
    }
  }
}
