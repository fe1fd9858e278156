// How a port name becomes a device. A COM name ("COM2") is looked up in the environment
// variable of the same name first, so `COM2=/dev/pts/7 gatewaysim` (or `set COM2=COM7` on
// Windows) points the program at another device; a COM name there (COM2=COM7) is that port's
// own device, its variable not read. Without it, COMn is the platform's own device for that
// port: /dev/ttyS<n-1> on POSIX, \\.\COMn on Windows.
#pragma once

#include <string>

std::string ResolvePortName(const std::string& name);
