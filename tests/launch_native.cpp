#include "tests/launch.h"

std::unique_ptr<ChildProcess> LaunchGatewaySim(const std::string& device, ChildOptions options) {
  options.set["COM2"] = device;
  return std::make_unique<ChildProcess>(std::vector<std::string>{GATEWAYSIM_EXE}, options);
}

// errno: ENOENT, EBADF, EBUSY.
PlatformCodes ExpectedCodes() {
  return PlatformCodes{2, 9, 16};
}
