// A socket pair for each end of a relay under test, and what arrives at the test's side.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

#include "plumbing/unique_fd.h"

// Long enough for anything that is coming, short enough that a test that fails ends.
inline constexpr int kRelayArrivesMs = 10'000;

struct SocketEnds {
  UniqueFd ours;
  UniqueFd relays;
};

inline SocketEnds MakeEnds() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SocketEnds ends;
  ends.ours.Reset(fds[0]);
  ends.relays.Reset(fds[1]);
  return ends;
}

// Up to `size` bytes arrived at `fd` (no more are taken), reading until they have or nothing
// comes in time; with `size` 0, what is there now, once nothing more can come.
inline std::string Arrived(int fd, std::size_t size) {
  std::string got;
  while (size == 0 || got.size() < size) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, size == 0 ? 0 : kRelayArrivesMs) != 1) break;
    char buffer[512];
    const std::size_t room = size == 0 ? sizeof buffer : std::min(sizeof buffer, size - got.size());
    const ssize_t count = ::read(fd, buffer, room);
    if (count <= 0) break;
    got.append(buffer, static_cast<std::size_t>(count));
  }
  return got;
}

// What is waiting at `fd` now, once the relay has stopped and nothing more can come.
inline std::string Waiting(int fd) {
  return Arrived(fd, 0);
}

// The whole of a log the test holds open (its name already gone).
inline std::string ReadOpenFile(int fd) {
  std::ifstream in("/proc/self/fd/" + std::to_string(fd));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
