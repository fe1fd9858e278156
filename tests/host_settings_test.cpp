// What the relay reads of a program's settings on a pseudo-terminal's master, set on its slave as
// a program sets them, arbitrary rates (BOTHER, through TCSETS2) included.
#include "tools/gatewaysim-run/line/host_settings.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "plumbing/unique_fd.h"

namespace {

struct Case {
  const char* name;
  tcflag_t cflag;  // speed bits and flags, over CS8 | CREAD | CLOCAL
  speed_t ispeed;
  speed_t ospeed;
  tcflag_t iflag;
  EndSettings read;
  std::string said;
};

TEST(HostSettings, ReadOnTheMasterAsSetOnTheSlave) {
  EndSettings flags;
  flags.outSpeed = flags.inSpeed = 9600;
  flags.inpck = flags.ignpar = flags.ignbrk = flags.brkint = true;
  for (const Case& c : {
           Case{"9600 8N1", B9600, 0, 0, 0, {9600, 9600}, "9600 8N1, RTS/CTS off"},
           Case{"an arbitrary rate, 2 stop bits, RTS/CTS",
                BOTHER | CSTOPB | CRTSCTS,
                250000,
                250000,
                0,
                {250000, 250000, 2, true},
                "250000 8N2, RTS/CTS"},
           Case{"another input speed",
                B115200 | (BOTHER << IBSHIFT),
                4800,
                115200,
                0,
                {115200, 4800},
                "115200 8N1, RTS/CTS off"},
           Case{"B0", B0, 0, 0, 0, {0, 0}, "0 8N1, RTS/CTS off"},
           Case{"a bad frame's flags", B9600, 0, 0, INPCK | IGNPAR | IGNBRK | BRKINT, flags,
                "9600 8N1, RTS/CTS off"},
       }) {
    const UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.Valid());
    ASSERT_EQ(grantpt(master.Get()), 0);
    ASSERT_EQ(unlockpt(master.Get()), 0);
    const UniqueFd slave(open(ptsname(master.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave.Valid());
    termios2 settings{};
    ASSERT_EQ(ioctl(slave.Get(), TCGETS2, &settings), 0);
    settings.c_cflag = CS8 | CREAD | CLOCAL | c.cflag;
    settings.c_iflag = c.iflag;
    settings.c_ispeed = c.ispeed;
    settings.c_ospeed = c.ospeed;
    ASSERT_EQ(ioctl(slave.Get(), TCSETS2, &settings), 0) << c.name;
    EndSettings read;
    ASSERT_TRUE(ReadEndSettings(master.Get(), read)) << c.name;
    EXPECT_EQ(read, c.read) << c.name;
    EXPECT_EQ(DescribeEndSettings(read), c.said) << c.name;
  }
  EndSettings none;
  EXPECT_FALSE(ReadEndSettings(-1, none));
}

}  // namespace
