// Runs the host's command with the host end of the line, in a process group of its own, and
// passes the signals that end a run on to that whole group.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs `command` directly (never through a shell), with every argument that is exactly "{}"
// replaced by `device` and GATEWAYSIM_DEVICE set to it, and waits for it. It runs in a process
// group of its own, told to `grouped` as soon as it exists; SIGINT, SIGTERM, SIGHUP and SIGQUIT
// sent to us go to that group until it ends, and when our standard input is the terminal whose
// foreground we are, the group has the foreground while it runs. Returns its exit status as a
// shell gives it: its code, 128 + N when signal N ended it, 126 when it cannot run, 127 when it
// is not found; on those two, `error` says why.
int RunCommand(const std::vector<std::string>& command, const std::string& device,
               const std::function<void(long group)>& grouped, std::string& error);
