// How the end-to-end tests start the program under test: the native build with COM2 in its
// environment, or the Windows build under Wine with the prefix's COM2 linked to the device.
// The same cases run against both; only the platform's error numbers differ.
#pragma once

#include <memory>
#include <string>

#include "tests/child_process.h"
#include "tests/pty_pair.h"

struct PlatformCodes {
  int missingDevice;  // opening a device that does not exist
  int notOpen;        // any operation on a port that never opened
  int busy;           // opening a device that another process holds; 0 when not enforced
};

// Starts gatewaysim with `device` as its COM2; `options` add to its environment.
std::unique_ptr<ChildProcess> LaunchGatewaySim(const std::string& device,
                                               ChildOptions options = {});
PlatformCodes ExpectedCodes();

// Starts gatewaysim with `device` as its COM2 and waits until it has set `line` up, so that
// nothing the test sends meets a half-configured port.
std::unique_ptr<ChildProcess> StartConfigured(PtyPair& line, const std::string& device,
                                              ChildOptions options = {});
