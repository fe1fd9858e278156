// The host's end of gatewaysim-run's line as a host finds it: at the gateway's speed before it
// sets anything, and again after a hang-up; and free for the next program once a host that left
// it exclusive has closed it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/child_process.h"
#include "tests/process_scan.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"
#include "tests/wire_log_lines.h"

namespace {

class HostLineTest : public testing::Test {
 protected:
  // Orphans come to us, so that every one is reaped here.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void TearDown() override {
    EXPECT_TRUE(WaitUntil([&] { return AliveWithMarker(Tag()).empty(); }, 5s, 5ms))
        << "something of the run outlived it";
    for (const pid_t pid : AliveWithMarker(Tag())) kill(pid, SIGKILL);
    EXPECT_TRUE(std::filesystem::is_empty(temporary.Path())) << "left in " << temporary.Path();
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // `arguments` given to `program` (gatewaysim-run, or a copy of it), as `argv` says.
  std::unique_ptr<ChildProcess> Run(const std::string& program, std::vector<std::string> arguments,
                                    bool unprivileged = false) {
    arguments.insert(arguments.begin(), program);
    return std::make_unique<ChildProcess>(
        unprivileged ? AsUnprivileged(arguments) : arguments,
        ChildOptions().Set("TMPDIR", temporary.Path()).Set("GATEWAYSIM_TEST_RUN", marker));
  }

  std::string Tag() const { return "GATEWAYSIM_TEST_RUN=" + marker; }

  // A copy of gatewaysim-run that nobody may run, with the simulator beside it as in the build,
  // and the temporary folder made nobody's: a run as an ordinary user (see unprivileged.h).
  std::string AsNobody() {
    const std::string program = scratch.CopyOfProgram(GATEWAYSIM_RUN_EXE);
    scratch.CopyOfProgram(
        (std::filesystem::path(GATEWAYSIM_RUN_EXE).parent_path() / "gatewaysim").string());
    GiveToNobody(temporary.Path());
    return program;
  }

  // A folder nobody may write in, for a wire log or a link.
  std::string NobodysFolder() {
    const std::string folder = scratch / "nobodys";
    if (std::filesystem::create_directory(folder)) GiveToNobody(folder);
    return folder;
  }

  ScratchDir temporary;
  ScratchDir scratch;
  std::string marker = std::to_string(getpid()) + "-" +
                       testing::UnitTest::GetInstance()->current_test_info()->name();
};

// Pieces of the hosts below, in Python, with the line's name in `line`.
const std::string kHostStart =
    "import errno, fcntl, os, sys, termios, time\n"
    "line = sys.argv[1]\n"
    "def open_line():\n"
    "    return os.open(line, os.O_RDWR | os.O_NOCTTY)\n";

// The host sends a byte, which hangs the line up, reads until it has gone and closes it; then
// opens the line that comes back behind the link, as `fd`, trying for up to 10 s.
const std::string kThroughAHangUp =
    "fd = open_line()\n"
    "os.write(fd, b'x')\n"
    "try:\n"
    "    while os.read(fd, 64):\n"
    "        pass\n"
    "except OSError:\n"
    "    pass\n"
    "os.close(fd)\n"
    "end = time.monotonic() + 10\n"
    "while True:\n"
    "    try:\n"
    "        fd = open_line()\n"
    "        break\n"
    "    except OSError:\n"
    "        if time.monotonic() > end:\n"
    "            raise\n"
    "        time.sleep(0.01)\n";

// The host holds the line as `fd`, exclusive: whether another open gets in while it does, and,
// once it has closed it, whether the next one does (tried for up to 10 s while it is busy).
const std::string kExclusiveUntilClosed =
    "def busy():\n"
    "    try:\n"
    "        os.close(open_line())\n"
    "        return False\n"
    "    except OSError as e:\n"
    "        if e.errno != errno.EBUSY:\n"
    "            raise\n"
    "        return True\n"
    "print('busy while held' if busy() else 'open to all while held')\n"
    "os.close(fd)\n"
    "end = time.monotonic() + 10\n"
    "while busy() and time.monotonic() < end:\n"
    "    time.sleep(0.01)\n"
    "print('busy after the close' if busy() else 'opens after the close')\n";

// What an open of the line finds, before the host sets anything: speeds, then the flags that
// make a line raw 8N1 without flow control, as stty names them; first on the line the run
// began with, then on the one that came back after a hang-up.
const std::string kSettingsHost =
    kHostStart +
    "speeds = {getattr(termios, n): n[1:] for n in dir(termios) if n[:1] == 'B' and "
    "n[1:].isdigit()}\n"
    "def found(fd):\n"
    "    i, o, c, l, ispeed, ospeed, cc = termios.tcgetattr(fd)\n"
    "    named = [('cs8' if c & termios.CSIZE == termios.CS8 else 'not-cs8')]\n"
    "    for field, bit, name in ((c, termios.PARENB, 'parenb'), (c, termios.CSTOPB, 'cstopb'),\n"
    "                             (c, termios.CREAD, 'cread'), (c, termios.CLOCAL, 'clocal'),\n"
    "                             (c, termios.CRTSCTS, 'crtscts'), (i, termios.IXON, 'ixon'),\n"
    "                             (i, termios.IXOFF, 'ixoff'), (i, termios.ICRNL, 'icrnl'),\n"
    "                             (o, termios.OPOST, 'opost'), (l, termios.ICANON, 'icanon'),\n"
    "                             (l, termios.ECHO, 'echo'), (l, termios.ISIG, 'isig')):\n"
    "        named.append(('' if field & bit else '-') + name)\n"
    "    named.append('min=%d' % ord(cc[termios.VMIN]) if isinstance(cc[termios.VMIN], bytes)\n"
    "                 else 'min=%d' % cc[termios.VMIN])\n"
    "    return ' '.join([speeds[ispeed], speeds[ospeed]] + named)\n"
    "fd = open_line()\n"
    "print('before:', found(fd))\n"
    "os.close(fd)\n" +
    kThroughAHangUp + "print('after:', found(fd))\n";

const std::string kLineSettings =
    "9600 9600 cs8 -parenb -cstopb cread clocal -crtscts -ixon -ixoff -icrnl -opost -icanon "
    "-echo -isig min=1";

// A fresh open finds the gateway's 9600 8N1, raw, without flow control (not the 38400 a new
// pseudo-terminal has), and so does one of the line that comes back after a hang-up. Behind
// the link, the line comes back whatever number it gets.
TEST_F(HostLineTest, HostEndIsAtTheGatewaysSpeedBeforeAndAfterAHangUp) {
  const std::string link = scratch / "ttyGATEWAY";
  const std::string wire = scratch / "wire.log";
  auto run = Run(GATEWAYSIM_RUN_EXE, {"--link", link, "--wire", wire, "--fault", ">hangup=1:100",
                                      "--", SYSTEM_PYTHON, "-c", kSettingsHost, link});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "before: " + kLineSettings + "\nafter: " + kLineSettings + "\n");
  const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "! > line back at sent byte 1"), lines.end())
      << ReadFile(wire);
}

// A host that sets nothing at all, as dd on a descriptor the shell opened, gets the exact reply.
TEST_F(HostLineTest, HostThatSetsNothingGetsTheExactReply) {
  auto run = Run(GATEWAYSIM_RUN_EXE, {"--", "sh", "-c",
                                      "exec 3<>\"$1\"; printf '\\245\\000\\000p\\000' >&3; "
                                      "dd bs=1 count=20 status=none <&3 | od -An -v -tx1",
                                      "sh", "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), " 27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22\n 00 04 43 00\n");
  EXPECT_EQ(run->Err(), "");
}

// A host that sets TIOCEXCL (as GNU screen and OpenBSD cu do) and never clears it: once its
// last descriptor has closed, the next program opens the line, and the wire log says it was
// given back, once. While the host holds it, the close of another open of it, the host's own or
// another program's, does not give it back.
// As an ordinary user: root is not held off by TIOCEXCL.
struct LeftExclusive {
  const char* name;
  const char* host;  // what the host does before its own close
};

void PrintTo(const LeftExclusive& left, std::ostream* out) {
  *out << left.name;
}

class HostLineExclusiveTest : public HostLineTest,
                              public testing::WithParamInterface<LeftExclusive> {};

// The host opens the line and sets it exclusive, asks and reads the reply. Beside it, while it
// holds the line, a second open of it is closed: its own, or a child process's.
const std::string kExclusiveHost = kHostStart +
                                   "fd = open_line()\n"
                                   "if sys.argv[2] == 'beside':\n"
                                   "    beside = open_line()\n"
                                   "    fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                                   "    os.close(beside)\n"
                                   "elif sys.argv[2] == 'another':\n"
                                   "    opened, go = os.pipe(), os.pipe()\n"
                                   "    child = os.fork()\n"
                                   "    if child == 0:\n"
                                   "        beside = open_line()\n"
                                   "        os.write(opened[1], b'o')\n"
                                   "        os.read(go[0], 1)\n"
                                   "        os.close(beside)\n"
                                   "        os._exit(0)\n"
                                   "    os.read(opened[0], 1)\n"
                                   "    fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                                   "    os.write(go[1], b'g')\n"
                                   "    os.waitpid(child, 0)\n"
                                   "else:\n"
                                   "    fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                                   "os.write(fd, bytes([0xa5, 0, 0, 0x70, 0]))\n"
                                   "got = b''\n"
                                   "while len(got) < 20:\n"
                                   "    got += os.read(fd, 20 - len(got))\n"
                                   "print(got.hex(' '))\n" +
                                   kExclusiveUntilClosed;

TEST_P(HostLineExclusiveTest, LineLeftExclusiveIsGivenBackAtTheHostsLastClose) {
  const std::string program = AsNobody();
  const std::string wire = NobodysFolder() + "/wire.log";
  auto run =
      Run(program,
          {"--wire", wire, "--", SYSTEM_PYTHON, "-c", kExclusiveHost, "{}", GetParam().host}, true);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(),
            "27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00\n"
            "busy while held\n"
            "opens after the close\n")
      << ReadFile(wire);
  EXPECT_EQ(run->Err(), "");
  const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
  const auto reply = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("= < data packet", 0) == 0;
  });
  const std::string kGivenBack =
      "! > line left exclusive (TIOCEXCL) when the host closed it: cleared";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kGivenBack), 1) << ReadFile(wire);
  EXPECT_NE(std::find(reply, lines.end(), kGivenBack), lines.end()) << ReadFile(wire);
}

// The line that comes back after a hang-up is given back as the first was: the host, having
// seen the line go, opens the new one behind the link, leaves it exclusive and closes it.
const std::string kExclusiveAfterHangUpHost =
    kHostStart + kThroughAHangUp + "fcntl.ioctl(fd, termios.TIOCEXCL)\n" + kExclusiveUntilClosed;

TEST_F(HostLineTest, LineBroughtBackIsGivenBackToo) {
  const std::string program = AsNobody();
  const std::string link = NobodysFolder() + "/ttyGATEWAY";
  const std::string wire = NobodysFolder() + "/wire.log";
  auto run = Run(program,
                 {"--link", link, "--wire", wire, "--fault", ">hangup=1:100", "--", SYSTEM_PYTHON,
                  "-c", kExclusiveAfterHangUpHost, link},
                 true);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "busy while held\nopens after the close\n") << ReadFile(wire);
  const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
  const auto back = std::find(lines.begin(), lines.end(), "! > line back at sent byte 1");
  EXPECT_NE(std::find(back, lines.end(),
                      "! > line left exclusive (TIOCEXCL) when the host closed it: cleared"),
            lines.end())
      << ReadFile(wire);
}

INSTANTIATE_TEST_SUITE_P(Holders, HostLineExclusiveTest,
                         testing::Values(LeftExclusive{"Alone", "alone"},
                                         LeftExclusive{"BesideAnother", "beside"},
                                         LeftExclusive{"BesideAnotherProcess", "another"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
