#pragma once

#include <string>

struct PeerOptions {
  std::string device;     // the line to query, unless `spawn`
  bool spawn = false;     // make a virtual pair and start gatewaysim on its other end
  std::string simulator;  // with `spawn`: the program to start; empty for the one beside us
  long queries = 1;
  long long timeoutMs = 20000;  // a little over the simulator's 15 s pause
  bool json = false;
  bool help = false;
  bool version = false;
};

// Fills `options` from the command line; on a mistake returns false with `error` saying what.
bool ParsePeerOptions(int argc, char** argv, PeerOptions& options, std::string& error);

extern const char* const kPeerUsage;
