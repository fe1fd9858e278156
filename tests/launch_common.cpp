/*
 * Joins each platform's own launch to a wait on the line's settings.
 */
#include <gtest/gtest.h>

#include "tests/launch.h"

std::unique_ptr<ChildProcess> StartConfigured(PtyPair& line, const std::string& device,
                                              ChildOptions options) {
  auto process = LaunchGatewaySim(device, std::move(options));
  // A timeout fails the test but still returns the process.
  EXPECT_TRUE(line.WaitForSettings(LineConfigured, 30s)) << process->Err();
  return process;
}
