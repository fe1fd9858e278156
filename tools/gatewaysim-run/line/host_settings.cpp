#include "tools/gatewaysim-run/line/host_settings.h"

// The kernel's own termios2, for the speeds of any rate: <termios.h> knows only the B
// constants, and declares a struct termios of its own that this one would clash with.
#include <asm/termbits.h>
#include <sys/ioctl.h>

bool ReadEndSettings(int master, EndSettings& settings) {
  termios2 kernel{};
  if (master < 0 || ::ioctl(master, TCGETS2, &kernel) != 0) return false;
  const bool b0 = (kernel.c_cflag & CBAUD) == B0;
  settings.outSpeed = b0 ? 0 : kernel.c_ospeed;
  // An input speed of 0 in the B constants means "as the output".
  const bool inAsOut = ((kernel.c_cflag >> IBSHIFT) & CBAUD) == B0;
  settings.inSpeed = b0 ? 0 : inAsOut ? settings.outSpeed : kernel.c_ispeed;
  settings.stopBits = (kernel.c_cflag & CSTOPB) != 0 ? 2 : 1;
  settings.rtscts = (kernel.c_cflag & CRTSCTS) != 0;
  settings.inpck = (kernel.c_iflag & INPCK) != 0;
  settings.ignpar = (kernel.c_iflag & IGNPAR) != 0;
  settings.ignbrk = (kernel.c_iflag & IGNBRK) != 0;
  settings.brkint = (kernel.c_iflag & BRKINT) != 0;
  return true;
}

std::string DescribeEndSettings(const EndSettings& settings) {
  return std::to_string(settings.outSpeed) + " 8N" + std::to_string(settings.stopBits) +
         (settings.rtscts ? ", RTS/CTS" : ", RTS/CTS off");
}
