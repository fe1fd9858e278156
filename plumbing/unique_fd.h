// A descriptor that closes itself: whichever way a function leaves, early return or error
// path, nothing it opened stays open unless it handed the descriptor on with Release().
#pragma once

#include <unistd.h>

#include <utility>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes what is held and takes `fd` (-1: nothing) instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// Makes a pipe (pipe2's `flags`); false with errno set, and `ends` untouched, when it cannot.
inline bool OpenPipe(PipeEnds& ends, int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return false;
  ends.read.Reset(fds[0]);
  ends.write.Reset(fds[1]);
  return true;
}
