#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/launch.h"

// gatewaysim under Valgrind's memcheck. It never ends by itself, so each run is stopped with
// SIGTERM when its test is done; memcheck then reports leaks as at any exit, and any invalid
// access or leak shows in its error summary.
std::unique_ptr<ChildProcess> LaunchGatewaySim(const std::string& device, ChildOptions options) {
  static int runs = 0;
  const std::string log = std::string(VALGRIND_LOG_DIR) + "/memcheck-" + std::to_string(getpid()) +
                          "-" + std::to_string(++runs) + ".log";
  options.set["COM2"] = device;
  // No gdbserver: its FIFOs in TMPDIR outlive a guest that ends by a signal.
  auto process = std::make_unique<ChildProcess>(
      std::vector<std::string>{VALGRIND, "--tool=memcheck", "--leak-check=full",
                               "--errors-for-leak-kinds=definite,indirect", "--vgdb=no",
                               "--log-file=" + log, GATEWAYSIM_EXE},
      options);
  process->OnFinish([log](ChildProcess& finished) {
    ASSERT_TRUE(finished.Terminate()) << "memcheck did not stop";
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos)
        << log << ":\n"
        << text;
  });
  return process;
}

// As natively: ENOENT, EBADF, EBUSY.
PlatformCodes ExpectedCodes() {
  return PlatformCodes{2, 9, 16};
}
