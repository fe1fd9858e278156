/*
 * Runs the native build directly, with GATEWAYPEER_EXE put before the caller's arguments and the
 * options unchanged.
 */
#include "tests/peer_expected.h"

std::unique_ptr<ChildProcess> Peer(std::vector<std::string> arguments,
                                   const ChildOptions& options) {
  arguments.insert(arguments.begin(), GATEWAYPEER_EXE);
  return std::make_unique<ChildProcess>(arguments, options);
}

bool PeerIsWindows() {
  return false;
}
