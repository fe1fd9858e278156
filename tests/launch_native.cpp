/*
 * Runs the native build directly; its error codes are errno values.
 */
#include <cerrno>

#include "tests/launch.h"

std::unique_ptr<ChildProcess> LaunchGatewaySim(const std::string& device, ChildOptions options) {
  // Replaces any COM2 the caller put in options.
  options.set["COM2"] = device;
  return std::make_unique<ChildProcess>(std::vector<std::string>{GATEWAYSIM_EXE}, options);
}

PlatformCodes ExpectedCodes() {
  return PlatformCodes{ENOENT, EBADF, EBUSY};
}
