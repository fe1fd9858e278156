// The host's line hung up by a fault: what was delivered before is still read, what comes while it
// is down is lost, and a line with a time comes back, under its old name or behind the link.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/run_harness.h"
#include "tests/wait_until.h"
#include "tests/wire_log_lines.h"

namespace {

// Host scripts' parts (Python, fd the line): reading until the line hangs up, and opening the
// line's name again once it is back (10 s at most; until then the name is gone).
const std::string kReadUntilHungUp =
    "try:\n"
    "    while os.read(fd, 64):\n"
    "        pass\n"
    "except OSError:\n"
    "    pass\n";
const std::string kReopenTheLine =
    "end = time.monotonic() + 10\n"
    "while True:\n"
    "    try:\n"
    "        fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
    "        break\n"
    "    except OSError:\n"
    "        if time.monotonic() > end:\n"
    "            raise\n"
    "        time.sleep(0.01)\n";

// What the wire log says was delivered before a hangup is the host's to read, for a host blocked
// in read() when the bytes come as for one that reads a moment later (the hangup would throw
// away what it had not read); a host that does not read is said in the log.
TEST_F(RunTest, BytesDeliveredBeforeAHangupAreRead) {
  const std::string wire = scratch / "wire.log";
  for (const char* pause : {"0", "0.2"}) {
    const std::string host =
        "import os, sys, time, tty\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "tty.setraw(fd)\n"
        "os.write(fd, bytes([0xa5, 0, 0, 0x70, 0]))\n"
        "time.sleep(float(sys.argv[2]))\n"
        "got = b''\n"
        "while True:\n"
        "    try:\n"
        "        chunk = os.read(fd, 64)\n"
        "    except OSError:\n"
        "        break\n"
        "    if not chunk:\n"
        "        break\n"
        "    got += chunk\n"
        "print(got.hex(' '))\n";
    auto reading = Run(
        {"--wire", wire, "--fault", "<hangup=10", "--", SYSTEM_PYTHON, "-c", host, "{}", pause});
    EXPECT_EQ(ExitCode(*reading), 0) << reading->Err();
    EXPECT_EQ(reading->Out(), "27 a5 00 00 00 0e 29 00 01 45\n") << pause;
    const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "! < hangup at sent byte 10: the line stays down"),
        lines.end());
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("not read"), std::string::npos) << line;
    }
  }
  // One that never reads: the bytes were written, not read, and the log says so.
  const std::string fifo = MakeFifo();
  auto asleep = Run({"--wire", wire, "--fault", "<hangup=10", "--", "sh", "-c",
                     "printf '\\245\\0\\0p\\0' > \"$1\"; read x < \"$2\"", "sh", "{}", fifo});
  EXPECT_TRUE(WaitForWireLine(wire, "! < hangup at sent byte 10: 10 bytes written, not read", 10s))
      << ReadFile(wire);
  Release(fifo);
  EXPECT_EQ(ExitCode(*asleep), 0) << asleep->Err();
}

// The line goes after the query is written but before gatewaypeer has seen it drain (a busy
// machine's timing, made certain by a shim): the query was sent, so it is the wait for the reply
// that failed.
TEST_F(RunTest, HangUpWhileTheQueryDrainsFailsTheWaitForTheReply) {
  auto run = Run({"--fault", "<hangup=10", "--", PeerBesideUs(), "--timeout", "10", "{}"},
                 ChildOptions()
                     .Set("LD_PRELOAD", LATE_DRAIN_SHIM)
                     .Set("ASAN_OPTIONS", AsanOptionsWith("verify_asan_link_order=0")));
  EXPECT_EQ(ExitCode(*run), 1) << run->Err();
  EXPECT_NE(run->Err().find("gatewaypeer: reply 1: line failed while waiting: the line hung up "
                            "(error 5)\n"),
            std::string::npos)
      << run->Err();
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// While the host's line is down, what the simulator sends is lost, as on a dead line: its
// answer to the query sent just before the line went does not come on the line that comes back,
// to a host that never asked on it.
TEST_F(RunTest, WhatComesWhileTheLineIsDownIsLost) {
  const std::string link = scratch / "ttyGATEWAY";
  const std::string wire = scratch / "wire.log";
  const std::string host =
      "import os, select, sys, time, tty\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "tty.setraw(fd)\n"
      "os.write(fd, bytes([0xa5, 0, 0, 0x70, 0]))\n" +
      kReadUntilHungUp + "os.close(fd)\n" + kReopenTheLine +
      "tty.setraw(fd)\n"
      "ready, _, _ = select.select([fd], [], [], 1)\n"
      "print(os.read(fd, 64).hex(' ') if ready else 'nothing')\n";
  auto run = Run({"--link", link, "--wire", wire, "--fault", ">hangup=5:500", "--", SYSTEM_PYTHON,
                  "-c", host, link});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "nothing\n") << ReadFile(wire);
  const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
  const auto back = std::find(lines.begin(), lines.end(), "! > line back at sent byte 5");
  EXPECT_NE(back, lines.end()) << ReadFile(wire);
  EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.rfind("< ", 0) == 0; }),
            lines.end())
      << ReadFile(wire);
}

// After a hang-up without --link, while the host still holds the old line, its number stays
// taken: the run waits for the host to let go on a watch, without making pairs (it made one
// for each free lower number and let them go every 10 ms, 25,000 pairs a second). Once the host
// has closed the old line, the line is back under its old name.
TEST_F(RunTest, LineComesBackUnderItsOldNameWithoutMakingPairsMeanwhile) {
  const std::string host =
      "import os, sys, time\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "os.write(fd, bytes([0xa5, 0, 0, 0x70, 0]))\n" +
      kReadUntilHungUp +
      "print('down', flush=True)\n"
      "open(sys.argv[2]).read()\n"
      "os.close(fd)\n" +
      kReopenTheLine + "print('back')\n";
  const std::string go = MakeFifo();
  auto run = Run({"--fault", "<hangup=10:50", "--", SYSTEM_PYTHON, "-c", host, "{}", go});
  ASSERT_TRUE(run->WaitForOut("down\n")) << run->Err();
  const long long before = WakeUps(run->Pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LE(WakeUps(run->Pid()) - before, 10);
  Release(go);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "down\nback\n");
}

// After a hang-up with a time, a new line comes back behind --link: a host that opens it again
// goes on. (Under the {} name it comes back only while no other program takes the number,
// which the tests running beside this one do, and then the host would talk to theirs.) The
// simulator here echoes what it hears. A hung-up line reads as its end or fails (EIO), as the
// kernel has it at that moment.
TEST_F(RunTest, HungUpLineComesBackBehindTheLink) {
  const std::string simulator = SimulatorScript(
      "stty -F \"$COM2\" raw -echo crtscts || exit 1\nexec cat < \"$COM2\" > \"$COM2\"");
  // Until the host has closed the old line, its name may still open it, hung up: a host tries
  // again, as it does while the name is gone.
  const std::string host =
      "import os, sys, time, tty\n"
      "def exchange(data):\n"
      "    end = time.monotonic() + 10\n"
      "    while True:\n"
      "        fd = -1\n"
      "        try:\n"
      "            fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "            tty.setraw(fd)\n"
      "            os.write(fd, data)\n"
      "            got = b''\n"
      "            while len(got) < len(data):\n"
      "                chunk = os.read(fd, 64)\n"
      "                if not chunk:\n"
      "                    break\n"
      "                got += chunk\n"
      "            return got\n"
      "        except OSError:\n"
      "            if time.monotonic() > end:\n"
      "                raise\n"
      "            time.sleep(0.01)\n"
      "        finally:\n"
      "            if fd >= 0:\n"
      "                os.close(fd)\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "tty.setraw(fd)\n"
      "os.write(fd, b'abcdef')\n" +
      kReadUntilHungUp +
      "os.close(fd)\n"
      "print('hung up')\n"
      "print(exchange(b'xyz').decode())\n";
  const std::string wire = scratch / "wire.log";
  const std::string link = scratch / "ttyGATEWAY";
  struct Case {
    std::string fault;
    std::vector<std::string> link;
    std::string device;
    std::string hangup;
  };
  for (const Case& c :
       {Case{"<hangup=4:200", {"--link", link}, link, "! < hangup at sent byte 4: back in 200 ms"},
        Case{">hangup=2:100",
             {"--link", link},
             link,
             "! > hangup at sent byte 2: back in 100 ms"}}) {
    // The stand-in's line is left at 38400: no wire between it and the host.
    std::vector<std::string> arguments = {"--no-pace", "--wire",  wire,   "--simulator",
                                          simulator,   "--fault", c.fault};
    arguments.insert(arguments.end(), c.link.begin(), c.link.end());
    arguments.insert(arguments.end(), {"--", SYSTEM_PYTHON, "-c", host, c.device});
    auto run = Run(arguments);
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), "hung up\nxyz\n") << c.fault;
    const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
    const auto hangup = std::find(lines.begin(), lines.end(), c.hangup);
    EXPECT_NE(hangup, lines.end()) << c.fault;
    EXPECT_NE(std::find(hangup, lines.end(), "> 78 79 7a"), lines.end()) << c.fault;
    EXPECT_NE(std::find(hangup, lines.end(), "< 78 79 7a"), lines.end()) << c.fault;
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    std::filesystem::remove(wire);
  }
}

}  // namespace
