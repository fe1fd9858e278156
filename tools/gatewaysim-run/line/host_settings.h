// What a pseudo-terminal keeps of the settings of the program at its slave, read on its master:
// the speeds (any rate, as TCGETS2 gives them), the stop bits, RTS/CTS and how a bad frame is to
// be taken. Its data bits and parity are not kept (every pty is 8 bits, no parity).
#pragma once

#include <cstdint>
#include <string>

struct EndSettings {
  std::uint32_t outSpeed = 0;  // 0: B0
  std::uint32_t inSpeed = 0;
  int stopBits = 1;
  bool rtscts = false;
  bool inpck = false;
  bool ignpar = false;
  bool ignbrk = false;
  bool brkint = false;
  bool operator==(const EndSettings&) const = default;
};

// False when `master` cannot say (it is gone).
bool ReadEndSettings(int master, EndSettings& settings);

// As the wire log says them: "115200 8N1, RTS/CTS off", from the output speed.
std::string DescribeEndSettings(const EndSettings& settings);
