#include "tests/launch.h"

std::unique_ptr<ChildProcess> LaunchGatewaySim(const std::string& device) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{GATEWAYSIM_EXE},
                                        Environment{{{"COM2", device}}, {}});
}

// errno: ENOENT, EBADF, EBUSY.
PlatformCodes ExpectedCodes() { return PlatformCodes{2, 9, 16}; }
