#include "serial/port_name.h"

#include <cctype>
#include <cstdlib>

namespace {

// The n of "COMn", or 0 when the name is not of that form.
unsigned ComPortNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return 0;
  unsigned number = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    number = number * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return number;
}

}  // namespace

std::string ResolvePortName(const std::string& name) {
  std::string device = name;
  if (const unsigned number = ComPortNumber(name); number != 0) {
    const char* fromEnvironment = std::getenv(name.c_str());
    const bool set = fromEnvironment != nullptr && fromEnvironment[0] != '\0';
    if (set) device = fromEnvironment;
#ifndef _WIN32
    // The variable may name another port (COM2=COM7), as `set COM2=COM7` does on Windows: that
    // port's own device, its variable not read in turn, so that COM2=COM2, or COM2=COM3 beside
    // COM3=COM2, cannot go round for ever.
    if (const unsigned port = set ? ComPortNumber(device) : number; port != 0) {
      device = "/dev/ttyS" + std::to_string(port - 1);
    }
#endif
  }
#ifdef _WIN32
  // CreateFile finds COM10 and above only in the device namespace, so every bare COM name,
  // whether the program's or the environment's, goes through it.
  if (ComPortNumber(device) != 0) device = "\\\\.\\" + device;
#endif
  return device;
}
