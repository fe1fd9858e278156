// The one seeded stream of packets and noise that the soaks and the benchmark send: the same
// seed and shapes make the same bytes, so a failing run can be had again.
#pragma once

#include <random>

#include "tests/pty_pair.h"

// What the next item may be.
struct StreamShape {
  int noiseOneIn = 0;            // one item in this many is 1 to 3 noise bytes; 0: no noise
  bool strayStartBytes = false;  // noise may hold the start byte (and so start a packet)
  int queryOneIn = 0;            // one packet in this many is a query; 0: no query
  bool lengthsInTurn = false;    // lengths 0 to 255 in turn, else short (one in four any)
};

class PacketStream {
 public:
  explicit PacketStream(unsigned seed) : random_(seed) {}

  // The next stretch of the stream: noise, or one whole packet with its payload.
  Bytes Next(const StreamShape& shape);
  // 0 to below - 1, from the stream's own generator: a run's other choices (chunk sizes,
  // stalls) come from the same seed.
  int Draw(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  int Packets() const { return packets_; }
  int NoiseBytes() const { return noiseBytes_; }

 private:
  std::mt19937 random_;
  int packets_ = 0;
  int noiseBytes_ = 0;
};
