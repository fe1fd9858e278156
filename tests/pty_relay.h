// A virtual null-modem of two pseudo-terminal pairs whose master ends are joined, byte for byte
// in both directions, as socat joins them: both ends are then terminals that a program opens by
// name. The relay runs on a thread of its own until the object goes; the masters are its alone.
#pragma once

#include "plumbing/byte_relay.h"
#include "tests/pty_pair.h"

class PtyRelay {
 public:
  PtyRelay();
  ~PtyRelay();
  PtyRelay(const PtyRelay&) = delete;
  PtyRelay& operator=(const PtyRelay&) = delete;

  PtyPair& First() { return first_; }
  PtyPair& Second() { return second_; }

 private:
  PtyPair first_;
  PtyPair second_;
  ByteRelay relay_;
};
