#include "serial/port_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(ResolvePortName, MapsComNamesToDevices) {
  struct Case {
    const char* name;
    const char* com2;  // COM2's value, or null for unset
    const char* expected;
  };
  for (const Case& c : {
           Case{"COM2", nullptr, "/dev/ttyS1"},
           Case{"COM1", nullptr, "/dev/ttyS0"},
           Case{"COM12", nullptr, "/dev/ttyS11"},
           Case{"COM2", "/dev/pts/7", "/dev/pts/7"},
           // Set but empty is the same as unset.
           Case{"COM2", "", "/dev/ttyS1"},
           // Only the port's own variable counts.
           Case{"COM3", "/dev/pts/7", "/dev/ttyS2"},
           // Not a COM name: the device itself.
           Case{"/dev/ttyUSB0", "/dev/pts/7", "/dev/ttyUSB0"},
           Case{"COMX", nullptr, "COMX"},
           Case{"COM0", nullptr, "COM0"},
           // Another port's name is that port, as `set COM2=COM7` is on Windows.
           Case{"COM2", "COM7", "/dev/ttyS6"},
           Case{"COM2", "COM12", "/dev/ttyS11"},
           // Its own name is itself, not a loop.
           Case{"COM2", "COM2", "/dev/ttyS1"},
           // Not a COM name, though close: the device itself.
           Case{"COM2", "COM0", "COM0"},
           Case{"COM2", "com7", "com7"},
       }) {
    SCOPED_TRACE(std::string(c.name) + " with COM2=" + (c.com2 ? c.com2 : "(unset)"));
    if (c.com2 != nullptr) {
      setenv("COM2", c.com2, 1);
    } else {
      unsetenv("COM2");
    }
    EXPECT_EQ(ResolvePortName(c.name), c.expected);
  }
  unsetenv("COM2");
}

// The named port's variable is not read in turn: a chain is not followed, and a loop of two
// variables ends at once.
TEST(ResolvePortName, ReadsOneVariableOnly) {
  setenv("COM7", "/dev/pts/9", 1);
  setenv("COM2", "COM7", 1);
  EXPECT_EQ(ResolvePortName("COM2"), "/dev/ttyS6");
  setenv("COM7", "COM2", 1);
  EXPECT_EQ(ResolvePortName("COM2"), "/dev/ttyS6");
  EXPECT_EQ(ResolvePortName("COM7"), "/dev/ttyS1");
  unsetenv("COM2");
  unsetenv("COM7");
}

}  // namespace
