// Runs the host's command with the host end of the line, and passes our SIGINT and SIGTERM on
// to it.
#pragma once

#include <string>
#include <vector>

// Runs `command` directly (never through a shell), with every argument that is exactly "{}"
// replaced by `device` and GATEWAYSIM_DEVICE set to it, and waits for it. Returns its exit
// status as a shell gives it: its code, 128 + N when signal N ended it, 126 when it cannot run,
// 127 when it is not found; on those two, `error` says why.
int RunCommand(const std::vector<std::string>& command, const std::string& device,
               std::string& error);
