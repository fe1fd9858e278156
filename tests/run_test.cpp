// gatewaysim-run run as a user runs it: host software (a pyserial program, shell commands)
// against the real gatewaysim on a virtual null-modem, with nothing left behind afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "plumbing/unique_fd.h"
#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/process_scan.h"
#include "tests/pty_pair.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"
#include "tests/wire_log_lines.h"

namespace {

const std::string kHostSaysFirstReply =
    "mote 41: channel 1 = 69, channel 2 = 0, channel 3 = 34, channel 4 = 67\n";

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

class RunTest : public testing::Test {
 protected:
  // Orphans come to us rather than to init, so that every one of them is reaped here.
  // No core files from the signals a test sends (SIGQUIT, SIGSEGV).
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
  }

  void TearDown() override {
    // Whatever way the run ended: no simulator left, and nothing left in the temporary folder.
    EXPECT_TRUE(NoSimulatorLeft()) << "the simulator outlived the run";
    if (!keepsTemporaryFiles) {
      EXPECT_TRUE(std::filesystem::is_empty(temporary.Path())) << "left in " << temporary.Path();
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::unique_ptr<ChildProcess> Run(std::vector<std::string> arguments, ChildOptions options = {}) {
    arguments.insert(arguments.begin(), GATEWAYSIM_RUN_EXE);
    return RunAs(arguments, std::move(options));
  }

  // `argv` as it is, gatewaysim-run somewhere in it.
  std::unique_ptr<ChildProcess> RunAs(const std::vector<std::string>& argv,
                                      ChildOptions options = {}) {
    return std::make_unique<ChildProcess>(
        argv, options.Set("TMPDIR", temporary.Path()).Set("GATEWAYSIM_TEST_RUN", marker));
  }

  // A simulator of the test's own: a shell script `body`, in which $GATEWAYSIM is the real one.
  std::string SimulatorScript(const std::string& body) {
    const std::string path = scratch / "simulator.sh";
    std::ofstream(path)
        << "#!/bin/sh\nGATEWAYSIM='"
        << (std::filesystem::path(GATEWAYSIM_RUN_EXE).parent_path() / "gatewaysim").string()
        << "'\n"
        << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  // A fifo the command waits on (`read x < FIFO`) until Release().
  std::string MakeFifo() {
    const std::string path = scratch / "go";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  void Release(const std::string& fifo) {
    int fd = -1;
    EXPECT_TRUE(
        WaitUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s));
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "\n", 1), 1);
      close(fd);
    }
  }

  // Waits a little until nothing of the run is left, the command's processes included.
  bool NothingOfTheRunLeft() {
    return WaitUntil(
        [&] {
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          return AliveWithMarker(Tag()).empty();
        },
        5s, 5ms);
  }

  // The path a run announces its kept log at ("" when it announces none).
  static std::string KeptLogIn(const std::string& err) {
    static const std::string prefix = "the simulator's trace is in ";
    const std::size_t at = err.find(prefix);
    if (at == std::string::npos) return "";
    const std::size_t from = at + prefix.size();
    return err.substr(from, err.find(';', from) - from);
  }

  // ASAN_OPTIONS as the test was given them, with `more`.
  static std::string AsanOptionsWith(const std::string& more) {
    const char* given = getenv("ASAN_OPTIONS");
    return given == nullptr || *given == '\0' ? more : std::string(given) + ":" + more;
  }

  // Waits a little for the run's simulator to go. Then ends whatever of the run is left, so that
  // a failed test leaves nothing behind either.
  bool NoSimulatorLeft() {
    const bool none = WaitUntil([&] { return Simulators().empty(); }, 5s, 5ms);
    for (const pid_t pid : AliveWithMarker(Tag())) kill(pid, SIGKILL);
    return none;
  }

  std::string Tag() const { return "GATEWAYSIM_TEST_RUN=" + marker; }

  std::vector<pid_t> Simulators() const {
    std::vector<pid_t> found;
    for (const pid_t pid : AliveWithMarker(Tag())) {
      if (ProcessName(pid) == "gatewaysim") found.push_back(pid);
    }
    return found;
  }

  // What the run's simulator has traced so far, read through its standard output (the run's
  // log, which has no name of its own until the run keeps it).
  std::string SimulatorTrace() const {
    const std::vector<pid_t> simulators = Simulators();
    return simulators.size() == 1 ? ReadFile("/proc/" + std::to_string(simulators[0]) + "/fd/1")
                                  : std::string();
  }

  // Removes the logs that runs whose command failed kept for the user; returns how many.
  int RemoveKeptLogs() {
    int kept = 0;
    for (const auto& log : std::filesystem::directory_iterator(temporary.Path())) {
      std::filesystem::remove(log);
      ++kept;
    }
    return kept;
  }

  // A sticky folder anyone may write to, as /tmp is, and beside it a file of the user's own in
  // a folder of their own: where another user's links and files are planted, and what they aim at.
  void MakeFolderOpenToAll(std::string& folder) {
    folder = scratch / "open-to-all";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  }
  void MakeOwnFile(std::string& own, std::string& target) {
    own = scratch / "own";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    target = own + "/precious.txt";
    std::ofstream(target) << "the user's own file\n";
  }

  ScratchDir temporary;
  ScratchDir scratch;
  std::string marker = std::to_string(getpid()) + "-" +
                       testing::UnitTest::GetInstance()->current_test_info()->name();
  bool keepsTemporaryFiles = false;

  void AnswersEachRequestInOrder(bool socket);
};

TEST_F(RunTest, HostProgramGetsTheFirstReply) {
  auto run = Run({"--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), kHostSaysFirstReply);
  EXPECT_EQ(run->Err(), "");
}

TEST_F(RunTest, DeviceIsInTheEnvironmentAndInPlaceOfEveryBraces) {
  // Only an argument that is exactly {} is replaced.
  auto run = Run({"--", "sh", "-c",
                  "test -c \"$1\" && test \"$1\" = \"$GATEWAYSIM_DEVICE\" && test \"$2\" = \"$1\" "
                  "&& test \"$3\" = '{}x' && echo ok",
                  "sh", "{}", "{}", "{}x"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "ok\n");
}

TEST_F(RunTest, ExitStatusIsTheCommandsOrTellsWhatFailed) {
  const std::string notExecutable = scratch / "not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;   // how its standard error starts
    bool whole = false;  // `error` is all of it
  };
  for (const Case& c : {
           Case{{"--", "true"}, 0, ""},
           Case{{"--", "sh", "-c", "exit 3"}, 3, "gatewaysim-run: the simulator's trace is empty"},
           Case{{"--", "sh", "-c", "kill -TERM $$"},
                128 + SIGTERM,
                "gatewaysim-run: the simulator's trace is empty"},
           Case{{"--", "/nonexistent/host"},
                127,
                "gatewaysim-run: cannot run /nonexistent/host: No such file or directory\n",
                true},
           Case{{"--", "no-such-host-program"},
                127,
                "gatewaysim-run: cannot run no-such-host-program: No such file or directory\n",
                true},
           Case{{"--", notExecutable},
                126,
                "gatewaysim-run: cannot run " + notExecutable + ": Permission denied\n",
                true},
           Case{{}, 125, "gatewaysim-run: no COMMAND given"},
           Case{{"--bogus", "--", "true"}, 125, "gatewaysim-run: unknown option '--bogus'"},
           // A letter is named as itself, wherever it stands in a cluster.
           Case{{"-z", "--", "true"}, 125, "gatewaysim-run: unknown option '-z'\n"},
           Case{{"-zq", "--", "true"}, 125, "gatewaysim-run: unknown option '-z'\n"},
           Case{{"--serve", "-zq"}, 125, "gatewaysim-run: unknown option '-z'\n"},
           Case{{"--serve", "-\u00e9"}, 125, "gatewaysim-run: unknown option '-\u00e9'\n"},
           Case{{"--seed", "3", "-hz"}, 0, "", true},
           Case{{"--log"}, 125, "gatewaysim-run: option --log needs a value"},
           Case{{"--pcap", "", "--", "true"}, 125, "gatewaysim-run: option --pcap needs a value\n"},
           Case{{"--wire", "", "--", "true"}, 125, "gatewaysim-run: option --wire needs a value\n"},
           Case{{"--log", "", "--", "true"}, 125, "gatewaysim-run: option --log needs a value\n"},
           Case{{"--link", "", "--", "true"}, 125, "gatewaysim-run: option --link needs a value\n"},
           Case{{"--simulator", "/bin/false", "--", "true"},
                125,
                "gatewaysim-run: the simulator exited with status 1 before it took the line"},
           Case{{"--serve", "--", "true"},
                125,
                "gatewaysim-run: --serve runs no COMMAND, but one is given: true"},
           Case{{"--serve", "--simulator", "/bin/false"},
                125,
                "gatewaysim-run: the simulator exited with status 1 before it took the line"},
           Case{{"--simulator", "/nonexistent/sim", "--", "true"},
                125,
                "gatewaysim-run: cannot start the simulator /nonexistent/sim: No such file or "
                "directory"},
       }) {
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " " + argument;
    auto run = Run(c.arguments);
    EXPECT_EQ(ExitCode(*run), c.status) << shown;
    EXPECT_EQ(c.whole ? run->Err() : run->Err().substr(0, c.error.size()), c.error) << shown;
    // The simulator traced nothing in any of them: no log is kept.
    EXPECT_EQ(RemoveKeptLogs(), 0) << shown;
  }
}

TEST_F(RunTest, VersionIsTheProjectsAndExitsWithZero) {
  // Whatever else is given, as with --help; no COMMAND is needed.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--version"}, {"--version", "--bogus", "--", "false"}}) {
    auto run = Run(arguments);
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), "gatewaysim-run " GATEWAYSIM_VERSION "\n");
    EXPECT_EQ(run->Err(), "");
  }
  auto help = Run({"--help"});
  EXPECT_EQ(ExitCode(*help), 0);
  EXPECT_NE(help->Out().find("--version"), std::string::npos);
}

TEST_F(RunTest, FailedCommandShowsWhereTheTraceIsAndItsLastFortyLines) {
  keepsTemporaryFiles = true;
  // 45 noise bytes: the trace's last 40 lines are 40 of their corrupt-packet lines. The command
  // fails only once the simulator has traced them all, which the test tells it through a fifo.
  const std::string go = MakeFifo();
  auto run = Run(
      {"--", "sh", "-c", "printf '%045d' 0 > \"$1\"; read go < \"$2\"; exit 4", "sh", "{}", go});
  std::string all;
  for (int i = 0; i < 45; ++i) all += kCorruptLine;
  EXPECT_TRUE(WaitUntil([&] { return SimulatorTrace() == all; }, 10s, 5ms)) << SimulatorTrace();
  // Whatever the trace held: the command waits for this, and its reader is there once the noise
  // is sent.
  Release(go);
  EXPECT_EQ(ExitCode(*run), 4) << run->Err();
  const std::string prefix = "gatewaysim-run: the simulator's trace is in ";
  const std::string err = run->Err();
  ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
  const std::string path = err.substr(prefix.size(), err.find(';') - prefix.size());
  EXPECT_EQ(std::filesystem::path(path).parent_path(), temporary.Path());
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += kCorruptLine;
  EXPECT_EQ(err, prefix + path + "; its last 40 lines:\n" + forty);
  EXPECT_EQ(ReadFile(path), all);
  std::filesystem::remove(path);
}

TEST_F(RunTest, LogOptionKeepsTheTraceWhereAsked) {
  const std::string log = scratch / "trace.log";
  auto run = Run({"--log", log, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(ReadFile(log), ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply));
  EXPECT_EQ(run->Err(), "");
}

// A --log, --wire, --pcap or --events that is another user's link in a folder anyone may write
// to (as /tmp) is refused before anything starts, as root and as an ordinary user alike, and the
// file it points at is left as it was, as the kernel's protected-symlinks rule would have it
// whatever its sysctl says; so is one whose way there goes through such a link (to a folder of
// the user's own). The run's own link is followed.
TEST_F(RunTest, LogOrWireLogThatIsAnotherUsersLinkInAFolderOpenToAllIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  std::string folder, own, target;
  ASSERT_NO_FATAL_FAILURE(MakeFolderOpenToAll(folder));
  ASSERT_NO_FATAL_FAILURE(MakeOwnFile(own, target));
  const std::string evil = folder + "/evil.log";
  ASSERT_EQ(symlink(target.c_str(), evil.c_str()), 0);
  ASSERT_EQ(lchown(evil.c_str(), 1, 1), 0);
  const std::string evilFolder = folder + "/ci";
  ASSERT_EQ(symlink(own.c_str(), evilFolder.c_str()), 0);
  ASSERT_EQ(lchown(evilFolder.c_str(), 1, 1), 0);
  const std::string program = scratch.CopyOfProgram(GATEWAYSIM_RUN_EXE);
  for (const std::string& path : {evil, evilFolder + "/precious.txt", evilFolder + "/new.log"}) {
    for (const char* option : {"--log", "--wire", "--pcap", "--events"}) {
      for (const bool unprivileged : {false, true}) {
        const std::vector<std::string> argv = {program, option, path, "--", "true"};
        auto run = RunAs(unprivileged ? AsUnprivileged(argv) : argv);
        EXPECT_EQ(ExitCode(*run), 125) << option << " " << path << " " << unprivileged;
        EXPECT_EQ(run->Err(), "gatewaysim-run: will not follow " + path +
                                  ": a link of another user's in a folder anyone may write to\n")
            << option << " " << unprivileged;
      }
      auto run = Run({option, path, "--", "true"});
      EXPECT_EQ(ExitCode(*run), 125) << option << " " << path;
      EXPECT_EQ(run->Err(), "gatewaysim-run: will not follow " + path +
                                ": a link of another user's in a folder anyone may write to\n")
          << option;
      EXPECT_EQ(ReadFile(target), "the user's own file\n") << option << " " << path;
      EXPECT_FALSE(std::filesystem::exists(own + "/new.log")) << option << " " << path;
      EXPECT_TRUE(Simulators().empty()) << option;
    }
  }

  const std::string ours = folder + "/own.log";
  ASSERT_EQ(symlink(target.c_str(), ours.c_str()), 0);
  auto followed = Run({"--log", ours, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*followed), 0) << followed->Err();
  EXPECT_EQ(ReadFile(target), ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply));
}

// --link walks its path as --log does: another user's link to a folder, in a folder open to all,
// is not followed, and nothing is made where it leads. Through a folder link of the user's own,
// the link is made, re-pointed and removed in the folder found when it was made, however the
// folder link is re-pointed after that.
TEST_F(RunTest, LinkThroughAnotherUsersFolderLinkInAFolderOpenToAllIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  std::string openToAll;
  ASSERT_NO_FATAL_FAILURE(MakeFolderOpenToAll(openToAll));
  const std::filesystem::path folder = openToAll;
  const std::filesystem::path victim = scratch / "victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  const std::string theirs = folder / "d";
  ASSERT_EQ(symlink(victim.c_str(), theirs.c_str()), 0);
  ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
  const std::string refusedPath = theirs + "/ttyGW";
  // A command that ran would say what it found there: it does not run.
  const std::string seen = scratch / "seen";
  auto refused =
      Run({"--link", refusedPath, "--", "sh", "-c", "ls -A " + victim.string() + " > " + seen});
  EXPECT_EQ(ExitCode(*refused), 125);
  EXPECT_EQ(refused->Err(), "gatewaysim-run: will not follow " + refusedPath +
                                ": a link of another user's in a folder anyone may write to\n");
  EXPECT_TRUE(std::filesystem::is_empty(victim));
  EXPECT_FALSE(std::filesystem::exists(seen));
  EXPECT_TRUE(Simulators().empty());

  const std::filesystem::path own = scratch / "own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  const std::filesystem::path other = scratch / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  const std::filesystem::path mine = folder / "mine";
  std::filesystem::create_directory_symlink(own, mine);
  const std::string made = own / "ttyGW";
  const std::string fifo = MakeFifo();
  // The second wait on a fifo of its own: the first's writer may not have closed yet.
  const std::string last = scratch / "last";
  ASSERT_EQ(mkfifo(last.c_str(), 0600), 0);
  auto run = Run({"--link", (mine / "ttyGW").string(), "--fault", ">hangup=1", "--", "sh", "-c",
                  "read x < " + fifo + "; printf x > " + made + "; read x < " + last});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(made); }, 10s));
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::read_symlink(made, ignored).string().starts_with("/dev/pts/"));
  // The folder link now leads elsewhere: the re-point and the removal do not follow it.
  std::filesystem::remove(mine);
  std::filesystem::create_directory_symlink(other, mine);
  Release(fifo);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::filesystem::read_symlink(made, ignored) == "/dev/gatewaysim-run-line-is-down";
      },
      10s))
      << std::filesystem::read_symlink(made, ignored);
  Release(last);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Err(), "gatewaysim-run: faults on, seed 1\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(made)));
  EXPECT_TRUE(std::filesystem::is_empty(other));
  EXPECT_TRUE(std::filesystem::is_empty(own));
}

// In a folder open to all, a file another user put there is not emptied nor written, by any
// output, as root or as an ordinary user: one of theirs, or a second name (a hard link, which
// another user can make where the kernel lets them) of a file of ours elsewhere. A file of ours
// with one name is.
TEST_F(RunTest, LogOrWireLogThatIsAnotherUsersFileOrAHardLinkInAFolderOpenToAllIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  std::string folder, own, target;
  ASSERT_NO_FATAL_FAILURE(MakeFolderOpenToAll(folder));
  ASSERT_NO_FATAL_FAILURE(MakeOwnFile(own, target));
  const std::string linked = folder + "/linked.log";
  ASSERT_EQ(link(target.c_str(), linked.c_str()), 0);
  const std::string theirs = folder + "/theirs.log";
  std::ofstream(theirs) << "another user's file\n";
  ASSERT_EQ(chown(theirs.c_str(), 1, 1), 0);
  const std::string program = scratch.CopyOfProgram(GATEWAYSIM_RUN_EXE);
  for (const std::string& path : {linked, theirs}) {
    for (const char* option : {"--log", "--wire", "--pcap", "--events"}) {
      for (const bool unprivileged : {false, true}) {
        const std::vector<std::string> argv = {program, option, path, "--", "true"};
        auto run = RunAs(unprivileged ? AsUnprivileged(argv) : argv);
        EXPECT_EQ(ExitCode(*run), 125) << option << " " << path << " " << unprivileged;
        EXPECT_EQ(run->Err(), "gatewaysim-run: will not write to " + path +
                                  ": another user's file, or another name of a file, in a "
                                  "folder anyone may write to\n")
            << option << " " << unprivileged;
        EXPECT_TRUE(Simulators().empty()) << option;
      }
    }
  }
  EXPECT_EQ(ReadFile(target), "the user's own file\n");
  EXPECT_EQ(ReadFile(theirs), "another user's file\n");

  const std::string ours = folder + "/own.log";
  std::ofstream(ours) << "an old log, longer than the trace that will replace it " +
                             std::string(200, '.') + "\n";
  auto written = Run({"--log", ours, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*written), 0) << written->Err();
  EXPECT_EQ(ReadFile(ours), ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply));
}

// The logs go where the standard streams go (/dev/stdout names a pipe here, through /proc's
// links, which are no paths) and to a terminal, with no word of a full disk: a pipe's or a
// terminal's file system has no room to speak of, and is never full.
TEST_F(RunTest, LogsGoToTheStandardStreamsAndToATerminal) {
  PtyPair terminal;
  struct Case {
    const char* option;
    std::string path;
    std::string shown;  // in the run's standard output
  };
  const Case cases[] = {
      {"--log", "/dev/stdout", ReaderTrace(0, 0x70, 0)},
      {"--wire", "/dev/stdout", " > a5 00 00 70 00\n"},
      {"--wire", "/proc/self/fd/1", " > a5 00 00 70 00\n"},
      {"--log", terminal.SlavePath(), ""},
  };
  for (const Case& c : cases) {
    auto run = Run({c.option, c.path, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
    EXPECT_EQ(ExitCode(*run), 0) << c.option << " " << c.path << ": " << run->Err();
    EXPECT_EQ(run->Err(), "") << c.option << " " << c.path;
    EXPECT_NE(run->Out().find(kHostSaysFirstReply), std::string::npos)
        << c.path << ": " << run->Out();
    EXPECT_NE(run->Out().find(c.shown), std::string::npos) << c.path << ": " << run->Out();
  }
  const std::string trace = ReaderTrace(0, 0x70, 0);
  EXPECT_EQ(terminal.Receive(trace.size()), Bytes(trace.begin(), trace.end()));
}

// Two of the run's files that are one file would overwrite or cut into each other (a capture
// with text in it is no capture): refused before anything starts, whatever the names. Text
// through one shared standard output follows itself in order, as a shell's 2>&1.
TEST_F(RunTest, OneFileForTwoOutputsIsRefused) {
  const std::string file = scratch / "out.x";
  const std::string other = scratch / "other.x";
  std::ofstream(file) << "";
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
  struct Case {
    std::vector<std::string> options;
    std::string said;
  };
  const std::string dotted = file.substr(0, file.rfind('/')) + "/./out.x";
  const Case cases[] = {
      {{"--wire", file, "--pcap", file}, "--wire " + file + " and --pcap " + file},
      {{"--log", file, "--wire", dotted}, "--log " + file + " and --wire " + dotted},
      {{"--log", file, "--pcap", other}, "--log " + file + " and --pcap " + other},
      {{"--wire", "/dev/stdout", "--pcap", "/dev/stdout"},
       "--wire /dev/stdout and --pcap /dev/stdout"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--", "true"});
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChildOptions options;
    options.stdoutFd = fd;
    auto run = Run(arguments, options);
    ::close(fd);
    EXPECT_EQ(ExitCode(*run), 125) << c.said;
    EXPECT_EQ(run->Err(), "gatewaysim-run: " + c.said + " are the same file: give each its own\n");
    EXPECT_TRUE(Simulators().empty()) << c.said;
  }
  // The three writers' pieces land in the file in whatever order they come, a wire log line even
  // inside a line of the trace: each writer's own text is taken out of the others' and checked
  // whole. Once as it comes, once with the wire log's lines made to land inside the trace.
  const std::string shared = scratch / "shared.txt";
  const std::regex kWireLine("[0-9]{10} [<>=!] [^\n]*\n");
  for (const bool interleaved : {false, true}) {
    const int fd = ::open(shared.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ChildOptions options;
    options.stdoutFd = fd;
    if (interleaved) {
      options.Set("LD_PRELOAD", TRACE_INTERLEAVE_SHIM)
          .Set("ASAN_OPTIONS", AsanOptionsWith("verify_asan_link_order=0"));
    }
    // At once: at the wire's pace the simulator traces the query's first byte apart from the
    // rest, which the trace's block below is not.
    auto run = Run({"--no-pace", "--log", "/dev/stdout", "--wire", "/dev/stdout", "--",
                    SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"},
                   options);
    ::close(fd);
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    const std::string written = ReadFile(shared);
    std::string rest;
    std::vector<std::string> wire;
    auto from = written.cbegin();
    for (std::sregex_iterator line(written.begin(), written.end(), kWireLine), end; line != end;
         ++line) {
      rest.append(from, (*line)[0].first);
      wire.push_back(line->str().substr(11));
      from = (*line)[0].second;
    }
    rest.append(from, written.cend());
    const std::size_t host = rest.find(kHostSaysFirstReply);
    ASSERT_NE(host, std::string::npos) << interleaved << ": " << written;
    rest.erase(host, kHostSaysFirstReply.size());
    EXPECT_EQ(rest, ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply)) << interleaved;
    ASSERT_FALSE(wire.empty()) << interleaved << ": " << written;
    EXPECT_EQ(wire[0], "> a5 00 00 70 00\n") << interleaved;
  }
}

// A standard output that is a file is shared, not opened again: the log and what the command
// writes there follow each other in the file, neither emptying nor overwriting the other.
TEST_F(RunTest, LogsToAStandardOutputThatIsAFileShareItWithTheCommand) {
  const std::string out = scratch / "out.txt";
  for (const char* option : {"--log", "--wire"}) {
    std::ofstream(out) << "before the run\n";
    const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChildOptions options;
    options.stdoutFd = fd;
    auto run =
        Run({option, "/dev/stdout", "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"}, options);
    ::close(fd);
    EXPECT_EQ(ExitCode(*run), 0) << option << ": " << run->Err();
    const std::string written = ReadFile(out);
    EXPECT_TRUE(written.starts_with("before the run\n")) << option << ": " << written;
    EXPECT_NE(written.find(kHostSaysFirstReply), std::string::npos) << option << ": " << written;
    const std::string shown = std::string(option) == "--log"
                                  ? ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply)
                                  : std::string(" > a5 00 00 70 00\n");
    EXPECT_NE(written.find(shown), std::string::npos) << option << ": " << written;
  }
}

// A wire log that fails once the run has begun (its FIFO's reader leaves) is said when it
// happens, with the time of the first line lost; the command runs on to its end, and the run
// then fails as gatewaysim-run's own failure.
TEST_F(RunTest, WireLogThatCannotBeWrittenIsSaidAndFailsTheRun) {
  const std::string wire = scratch / "wire.fifo";
  ASSERT_EQ(mkfifo(wire.c_str(), 0600), 0);
  UniqueFd reader(open(wire.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  const std::string go = MakeFifo();
  auto run =
      Run({"--wire", wire, "--", "sh", "-c",
           "read x < " + go + "; exec " SYSTEM_PYTHON " " EXAMPLES_DIR "/host.py \"$0\"", "{}"});
  // The command runs: the wire log was taken. Its reader then leaves before a byte is sent.
  int fd = -1;
  ASSERT_TRUE(WaitUntil([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s));
  reader.Reset();
  EXPECT_EQ(write(fd, "\n", 1), 1);
  close(fd);
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Out(), kHostSaysFirstReply);
  const std::string said = run->Err().substr(0, run->Err().find('\n') + 1);
  EXPECT_TRUE(
      std::regex_match(said, std::regex("gatewaysim-run: cannot write the wire log " + wire +
                                        ": Broken pipe; its lines from [0-9]{10} on are "
                                        "lost\n")))
      << run->Err();
  // A failed run keeps its trace, as any does.
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// Where nothing could be written, the run does not start: a device that a write of nothing
// shows is full, a descriptor open for reading only, a FIFO nobody reads, and a /dev/fd/N that
// the caller did not give (which would otherwise reach one of the run's own descriptors). The
// command is not run, and no simulator started.
TEST_F(RunTest, OutputThatCannotBeWrittenIsRefusedBeforeAnythingStarts) {
  const std::string fifo = scratch / "unread.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string readOnly = scratch / "read-only.txt";
  std::ofstream(readOnly) << "left as it is\n";
  const std::string ran = scratch / "ran";
  struct Option {
    const char* name;
    const char* what;
  };
  const Option options[] = {{"--log", "the log"},
                            {"--wire", "the wire log"},
                            {"--pcap", "the capture"},
                            {"--events", "the event record"}};
  for (const Option& option : options) {
    struct Case {
      std::string path;
      std::string said;
      bool stdoutReadOnly = false;
      bool closedInCaller = false;
    };
    const Case cases[] = {
        {"/dev/full",
         std::string("cannot write ") + option.what + " /dev/full: No space left on device"},
        {"/dev/stdout", "will not write to /dev/stdout: it is open for reading only", true},
        {fifo, fifo + " is a FIFO that nobody reads: start its reader first"},
        {"/dev/fd/3",
         "will not write to /dev/fd/3: descriptor 3 is not one gatewaysim-run was given", false,
         true},
        {"/dev/fd/4",
         "will not write to /dev/fd/4: descriptor 4 is not one gatewaysim-run was given", false,
         true},
        // The same descriptors by the thread's name for them.
        {"/proc/thread-self/fd/3",
         "will not write to /proc/thread-self/fd/3: descriptor 3 is not one gatewaysim-run was "
         "given",
         false, true},
        {"/proc/thread-self/fd/4",
         "will not write to /proc/thread-self/fd/4: descriptor 4 is not one gatewaysim-run was "
         "given",
         false, true},
    };
    for (const Case& c : cases) {
      const std::vector<std::string> arguments = {option.name, c.path, "--", "touch", ran};
      std::vector<std::string> argv = {GATEWAYSIM_RUN_EXE};
      // Descriptors 3 and 4 closed in the caller, whatever the test's own process holds: the
      // run's own are then there by those numbers, or nothing is.
      if (c.closedInCaller) {
        argv = {"sh", "-c", "exec 3>&- 4>&-; exec \"$0\" \"$@\"", GATEWAYSIM_RUN_EXE};
      }
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      UniqueFd out(c.stdoutReadOnly ? open(readOnly.c_str(), O_RDONLY | O_CLOEXEC) : -1);
      ChildOptions childOptions;
      childOptions.stdoutFd = out.Get();
      auto run = RunAs(argv, childOptions);
      out.Reset();
      EXPECT_EQ(ExitCode(*run), 125) << option.name << " " << c.path;
      EXPECT_EQ(run->Err(), "gatewaysim-run: " + c.said + "\n") << option.name << " " << c.path;
      EXPECT_FALSE(std::filesystem::exists(ran)) << option.name << " " << c.path;
      EXPECT_TRUE(Simulators().empty()) << option.name << " " << c.path;
    }
  }
  EXPECT_EQ(ReadFile(readOnly), "left as it is\n");
}

// A descriptor the caller gave is written through a copy, whichever option names it.
TEST_F(RunTest, DescriptorTheCallerGaveIsWritten) {
  const std::string file = scratch / "given.log";
  auto run = RunAs({"sh", "-c", "exec 5> \"$0\"; exec \"$@\"", file, GATEWAYSIM_RUN_EXE, "--log",
                    "/dev/fd/5", "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Err(), "");
  EXPECT_EQ(ReadFile(file), ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply));
}

// A run refused for any of its outputs, or its link, has emptied and made nothing: each is
// looked at before any is opened for good.
TEST_F(RunTest, RefusedRunEmptiesAndMakesNothing) {
  const std::string file = scratch / "kept.log";
  const std::string fresh = scratch / "fresh.log";
  const std::string taken = scratch / "taken";
  const std::string fifo = scratch / "unread.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(taken) << "";
  struct Case {
    std::vector<std::string> options;
    std::string said;
  };
  const Case cases[] = {
      {{"--log", file, "--wire", file},
       "--log " + file + " and --wire " + file + " are the same file: give each its own"},
      {{"--log", fresh, "--pcap", fresh},
       "--log " + fresh + " and --pcap " + fresh + " are the same file: give each its own"},
      {{"--log", file, "--events", "/dev/full"},
       "cannot write the event record /dev/full: No space left on device"},
      {{"--wire", file, "--pcap", fresh, "--log", fifo},
       fifo + " is a FIFO that nobody reads: start its reader first"},
      {{"--log", file, "--pcap", fresh, "--link", taken},
       "cannot make the link " + taken + ": File exists"},
      {{"--log", fresh, "--link", fresh},
       "--log " + fresh + " and --link " + fresh + " are the same file: give each its own"},
  };
  for (const Case& c : cases) {
    std::ofstream(file) << "an earlier run's log\n";
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--", "true"});
    auto run = Run(arguments);
    EXPECT_EQ(ExitCode(*run), 125) << c.said;
    EXPECT_EQ(run->Err(), "gatewaysim-run: " + c.said + "\n");
    EXPECT_EQ(ReadFile(file), "an earlier run's log\n") << c.said;
    EXPECT_FALSE(std::filesystem::exists(fresh)) << c.said;
    EXPECT_TRUE(Simulators().empty()) << c.said;
  }
}

// --serve's standard output carries its answers: no output may be written there, by whatever
// name. The event record shares a descriptor with no other output, served or not.
TEST_F(RunTest, ServedOutputsKeepOffStandardOutputAndEventsShareNoDescriptor) {
  struct Case {
    std::vector<std::string> options;
    std::string said;
  };
  const Case cases[] = {
      {{"--serve", "--log", "/dev/stdout"},
       "with --serve, standard output carries the answers: --log /dev/stdout cannot be written "
       "there"},
      {{"--serve", "--wire", "/proc/self/fd/1"},
       "with --serve, standard output carries the answers: --wire /proc/self/fd/1 cannot be "
       "written there"},
      {{"--serve", "--events", "/dev/fd/1"},
       "with --serve, standard output carries the answers: --events /dev/fd/1 cannot be "
       "written there"},
      {{"--log", "/dev/stdout", "--events", "/dev/stdout", "--", "true"},
       "--log /dev/stdout and --events /dev/stdout are the same file: give each its own"},
      {{"--wire", "-", "--events", "/dev/stderr", "--", "true"},
       "--wire - and --events /dev/stderr are the same file: give each its own"},
  };
  for (const Case& c : cases) {
    auto run = Run(c.options);
    EXPECT_EQ(ExitCode(*run), 125) << c.said;
    EXPECT_EQ(run->Err(), "gatewaysim-run: " + c.said + "\n");
    EXPECT_EQ(run->Out(), "") << c.said;
    EXPECT_TRUE(Simulators().empty()) << c.said;
  }
}

// On a terminal, standard error (so --wire -) is the very device standard output is: what is
// written there follows the answers, for whoever reads the terminal. Standard output itself is
// still refused, by any name.
TEST_F(RunTest, ServedOutputMayShareTheTerminalOfStandardOutput) {
  const std::string ready = "\\{\"device\": \"/dev/pts/[0-9]+\", \"version\": 1\\}\n";
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string shown;  // a regular expression
  };
  const Case cases[] = {
      {{"--wire", "-"}, 0, ready},
      {{"--log", "/dev/stderr"}, 0, ready},
      {{"--log", "/dev/stdout"},
       125,
       "gatewaysim-run: with --serve, standard output carries the answers: --log /dev/stdout "
       "cannot be written there\n"},
  };
  for (const Case& c : cases) {
    PtyPair terminal;
    PipeEnds input;
    ASSERT_TRUE(OpenPipe(input, O_CLOEXEC));
    const std::string stop = "{\"request\": \"stop\"}\n";
    ASSERT_EQ(write(input.write.Get(), stop.data(), stop.size()),
              static_cast<ssize_t>(stop.size()));
    input.write.Reset();
    UniqueFd slave(open(terminal.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave.Valid());
    ChildOptions options;
    options.stdinFd = input.read.Get();
    options.stdoutFd = slave.Get();
    std::vector<std::string> argv = {"sh", "-c", "exec 2>&1; exec \"$0\" \"$@\"",
                                     GATEWAYSIM_RUN_EXE, "--serve"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto run = RunAs(argv, options);
    slave.Reset();
    input.read.Reset();
    EXPECT_EQ(ExitCode(*run), c.status) << c.options[0];
    std::string shown;
    while (!shown.ends_with('\n')) {
      const Bytes more = terminal.Receive(1, 10s);
      if (more.empty()) break;
      shown.append(more.begin(), more.end());
    }
    EXPECT_TRUE(std::regex_match(shown, std::regex(c.shown))) << c.options[0] << ": " << shown;
    EXPECT_TRUE(Simulators().empty()) << c.options[0];
  }
}

// In a folder open to all, another user's FIFO with a reader waiting is no destination: the
// reader is theirs. Refused as root and as an ordinary user alike.
TEST_F(RunTest, AnotherUsersFifoInAFolderOpenToAllIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's FIFO needs root";
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(MakeFolderOpenToAll(folder));
  const std::string fifo = folder + "/theirs.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chown(fifo.c_str(), 1, 1), 0);
  UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  const std::string program = scratch.CopyOfProgram(GATEWAYSIM_RUN_EXE);
  for (const bool unprivileged : {false, true}) {
    for (const char* option : {"--log", "--wire", "--pcap", "--events"}) {
      const std::vector<std::string> argv = {program, option, fifo, "--", "true"};
      auto run = RunAs(unprivileged ? AsUnprivileged(argv) : argv);
      EXPECT_EQ(ExitCode(*run), 125) << option << (unprivileged ? " as nobody" : " as root");
      EXPECT_EQ(run->Err(), "gatewaysim-run: will not write to " + fifo +
                                ": another user's file, or another name of a file, in a folder "
                                "anyone may write to\n")
          << option;
    }
  }
  char got[16];
  EXPECT_EQ(read(reader.Get(), got, sizeof got), 0);
}

// The simulator writes the --log file itself, and does not say when its disk is full: the run
// says so at its end, and has failed (a small file system of the test's own, where it can make
// one).
TEST_F(RunTest, LogOnAFullFileSystemIsSaidAndFailsTheRun) {
  const std::string small = scratch / "small";
  ASSERT_TRUE(std::filesystem::create_directory(small));
  if (geteuid() != 0 || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k") != 0) {
    GTEST_SKIP() << "cannot make a small file system here";
  }
  const std::string log = small + "/trace.log";
  auto run = Run({"--log", log, "--", "sh", "-c",
                  "head -c 8192 /dev/zero > " + small + "/filler 2> /dev/null; true"});
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Err(), "gatewaysim-run: the file system of the log " + log +
                            " is full: the trace in it may be cut short\n");
  umount2(small.c_str(), MNT_DETACH);
}

// A --wire FIFO that nobody reads yet is refused at once, not waited on: its reader is to be
// started first. With its reader there, the log goes to it.
TEST_F(RunTest, WireLogToAFifoNobodyReadsIsRefusedAtOnce) {
  const std::string fifo = scratch / "wire.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto run = Run({"--wire", fifo, "--", "true"});
  EXPECT_EQ(ExitCode(*run, 10s), 125);
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: " + fifo + " is a FIFO that nobody reads: start its reader first\n");
  EXPECT_TRUE(Simulators().empty());

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto read = Run({"--wire", fifo, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*read), 0) << read->Err();
  EXPECT_EQ(read->Err(), "");
  char got[4096];
  const ssize_t size = ::read(reader, got, sizeof got);
  EXPECT_NE(std::string(got, size > 0 ? static_cast<std::size_t>(size) : 0).find(" > a5 "),
            std::string::npos);
  close(reader);
}

// The wire log of one query and its reply, as a file and on standard error: each line well
// formed, the chunks in time order, what each direction carried, exactly (a chunk may split),
// and what each unit was.
TEST_F(RunTest, WireLogShowsTheQueryAndTheReply) {
  const std::string file = scratch / "wire.log";
  for (const std::string& target : {file, std::string("-")}) {
    auto run = Run({"--wire", target, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), kHostSaysFirstReply);
    const std::string log = target == "-" ? run->Err() : ReadFile(file);
    if (target != "-") {
      EXPECT_EQ(run->Err(), "");
    }
    static const std::regex kLine("([0-9]{10,}) ([<>])((?: [0-9a-f]{2})+)");
    static const std::regex kDecoded("([0-9]{10,}) = ([<>]) (.*)");
    std::map<std::string, std::string> carried;
    std::map<std::string, long long> lastChunk;
    std::vector<std::string> decoded;
    long long before = 0;
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      std::smatch parts;
      // A unit's line carries the time of the chunk of its direction that completed it.
      if (std::regex_match(line, parts, kDecoded)) {
        EXPECT_EQ(std::stoll(parts[1]), lastChunk[parts[2]]) << line;
        decoded.push_back(parts[2].str() + " " + parts[3].str());
        continue;
      }
      ASSERT_TRUE(std::regex_match(line, parts, kLine)) << target << ": '" << line << "'";
      const long long micros = std::stoll(parts[1]);
      EXPECT_GE(micros, before) << line;
      before = micros;
      lastChunk[parts[2]] = micros;
      carried[parts[2]] += parts[3];
    }
    EXPECT_GE(count, 2) << log;
    EXPECT_EQ(decoded, (std::vector<std::string>{
                           "> query to 0x0000", "< acknowledgement 0x27",
                           "< data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, "
                           "channel 3 = 34, channel 4 = 67"}))
        << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(carried[">"], " a5 00 00 70 00") << target;
    EXPECT_EQ(carried["<"], " 27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00")
        << target;
  }
}

// A host that writes and leaves at once, faster than the wire carries its bytes: what it wrote
// is still sent, and recorded, as a port's close sends what was written to it. Two hundred
// writes of a byte take the wire 208 ms; the host is gone long before.
TEST_F(RunTest, WhatTheHostWroteBeforeItLeftIsStillSent) {
  const std::string file = scratch / "wire.log";
  auto run = Run({"--wire", file, "--", "sh", "-c",
                  "i=0; while [ $i -lt 200 ]; do printf A; i=$((i + 1)); done > \"$1\"", "sh",
                  "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  static const std::regex kHostChunk("[0-9]{10,} >((?: [0-9a-f]{2})+)");
  std::string sent;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    std::smatch parts;
    if (std::regex_match(line, parts, kHostChunk)) sent += parts[1];
  }
  std::string all;
  for (int i = 0; i < 200; ++i) all += " 41";
  EXPECT_EQ(sent, all) << ReadFile(file);
}

// A wire log that nobody reads (a fifo whose reader is asleep) never holds up the line: 4 MB
// pass, far more than the fifo takes, and the run ends in good time, saying what the log's
// reader did not take.
TEST_F(RunTest, WireLogNobodyReadsDoesNotHoldUpTheLine) {
  const std::string wire = scratch / "wire";
  const std::string counted = scratch / "counted";
  ASSERT_EQ(mkfifo(wire.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(counted.c_str(), 0600), 0);
  const UniqueFd reader(open(wire.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  // The simulator sets its line up as gatewaysim does, counts what the host sends and says it
  // through a fifo that the command reads.
  const std::string simulator = SimulatorScript(
      "stty -F \"$COM2\" raw -echo crtscts || exit 1\n"
      "n=$(head -c 4000000 \"$COM2\" | wc -c)\necho \"$n\" > '" +
      counted + "'\nexec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  // The relay itself, at its own pace: 4 MB would take the wire more than an hour.
  auto run = Run({"--no-pace", "--wire", wire, "--simulator", simulator, "--", "sh", "-c",
                  "head -c 4000000 /dev/zero > \"$1\" && cat \"$2\"", "sh", "{}", counted});
  EXPECT_EQ(ExitCode(*run, 30s), 0) << run->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(run->Out(), "4000000\n");
  EXPECT_TRUE(std::regex_match(
      run->Err(), std::regex("gatewaysim-run: the wire log " + wire +
                             " is not complete: its reader did not take the last [0-9]+ bytes "
                             "in [0-9]+ units within 1 s of the end\n")))
      << run->Err();
  // What did go into the log is well formed.
  char first[64] = {};
  ASSERT_GT(read(reader.Get(), first, sizeof first - 1), 0);
  EXPECT_TRUE(std::regex_search(first, std::regex("^[0-9]{10} > 00 00 00"))) << first;
}

TEST_F(RunTest, LinkNamesTheHostEndForTheRunOnly) {
  const std::string link = scratch / "ttyHOST";
  auto run = Run({"--link", link, "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", link});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), kHostSaysFirstReply);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  // A path that exists is refused and left as it was.
  std::ofstream(link) << "the user's own file\n";
  auto refused = Run({"--link", link, "--", "true"});
  EXPECT_EQ(ExitCode(*refused), 125);
  EXPECT_EQ(refused->Err().substr(0, refused->Err().find('\n')),
            "gatewaysim-run: cannot make the link " + link + ": File exists");
  EXPECT_EQ(ReadFile(link), "the user's own file\n");
  EXPECT_EQ(RemoveKeptLogs(), 0);
}

struct Ending {
  const char* name;
  int signal;
  int status;  // the run's exit status
};

void PrintTo(const Ending& ending, std::ostream* out) {
  *out << ending.name;
}

class RunEndingTest : public RunTest, public testing::WithParamInterface<Ending> {};

// The command traps the signal and exits 7 when it reaches it; the link shows the run is up.
TEST_P(RunEndingTest, SignalsReachTheCommandAndNothingIsLeft) {
  const Ending& ending = GetParam();
  const std::string link = scratch / "ttyHOST";
  auto run = Run({"--link", link, "--", "sh", "-c",
                  "trap 'exit 7' INT TERM; echo up; while :; do sleep 0.05; done"});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  kill(run->Pid(), ending.signal);
  EXPECT_EQ(ExitCode(*run), ending.status) << run->Err();
  EXPECT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(std::filesystem::symlink_status(link)); }, 5s, 5ms))
      << "the link outlived the run";
  // The simulator traced nothing, so no log is kept; a killed run leaves nothing either.
  EXPECT_EQ(RemoveKeptLogs(), 0);
  // Nor any of the command: killed, the run's guardian ends its group.
  EXPECT_TRUE(NothingOfTheRunLeft()) << "the command outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Endings, RunEndingTest,
                         testing::Values(Ending{"Interrupted", SIGINT, 7},
                                         Ending{"Terminated", SIGTERM, 7},
                                         Ending{"Killed", SIGKILL, 128 + SIGKILL}),
                         [](const testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

// A command that ends by itself ends the run, and what it left running in its group ends with
// it: on SIGTERM, or on SIGKILL for what will not end on that.
TEST_F(RunTest, WhatTheCommandLeftInItsGroupEndsWithIt) {
  for (const std::string& left :
       {std::string("sleep 311 &"), std::string("trap '' TERM; sleep 312 &")}) {
    const auto start = std::chrono::steady_clock::now();
    auto run = Run({"--", "sh", "-c", left + " exit 0"});
    EXPECT_EQ(ExitCode(*run), 0) << left << ": " << run->Err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << left;
    EXPECT_EQ(run->Err(), "") << left;
    EXPECT_TRUE(NothingOfTheRunLeft()) << left << ": the command's group outlived the run";
  }
}

// The link's guardian killed by another (the OOM killer, a clean-up script) while the command
// runs: the run goes on, says so, ends with the command's status, and removes the link itself.
TEST_F(RunTest, RunOutlivesItsLinksGuardian) {
  const std::string link = scratch / "ttyHOST";
  const std::string fifo = MakeFifo();
  auto run = Run({"--link", link, "--", "sh", "-c", "echo up; read x < " + fifo});
  // Once the command runs, the guardian is the run's one process of its own name left.
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  std::vector<pid_t> guardians;
  for (const pid_t pid : AliveWithMarker(Tag())) {
    if (pid != run->Pid() && ProcessName(pid) == "gatewaysim-run") guardians.push_back(pid);
  }
  ASSERT_EQ(guardians.size(), 1u);
  ASSERT_EQ(kill(guardians[0], SIGKILL), 0);
  Release(fifo);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "up\n");
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the link's guardian ended during the run; the run went on without "
            "it\n");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// The guardian killed during the run's start-up, before the link is made: the same as later.
// The run makes the link itself, goes on, ends with the command's status and removes the link.
TEST_F(RunTest, RunOutlivesItsLinksGuardianLostAtStartUp) {
  const std::string link = scratch / "ttyHOST";
  auto run = Run({"--link", link, "--", "sh", "-c",
                  "test \"$(readlink \"$0\")\" = \"$1\" && echo linked", link, "{}"},
                 ChildOptions()
                     .Set("LD_PRELOAD", KILL_GUARDIAN_SHIM)
                     .Set("ASAN_OPTIONS", AsanOptionsWith("verify_asan_link_order=0")));
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "linked\n");
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the link's guardian ended during the run; the run went on without "
            "it\n");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// The host sends a query, then more than the line holds while the simulator is in its pause, and
// ends: the run ends with it, and what the simulator had not read is dropped.
TEST_F(RunTest, CommandEndsTheRunAtOnceWithInputLeftUnread) {
  auto run = Run({"--", "sh", "-c",
                  "printf '\\245\\0\\0p\\0' > \"$1\"; head -c 20 \"$1\" > /dev/null; "
                  "dd if=/dev/zero bs=100000 count=1 of=\"$1\" oflag=nonblock 2> /dev/null; exit 3",
                  "sh", "{}"});
  EXPECT_EQ(ExitCode(*run, 5s), 3) << run->Err();
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// Once the command has ended, a signal ends the run at once, as it would any program, even while
// a simulator that will not stop on SIGTERM is being waited for.
TEST_F(RunTest, SignalAfterTheCommandEndedEndsTheRunAtOnce) {
  const std::string link = scratch / "ttyHOST";
  auto run =
      Run({"--link", link, "--simulator", SimulatorScript("trap '' TERM\nexec \"$GATEWAYSIM\""),
           "--", "sh", "-c", "echo up"});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  // The link goes once the command has ended, before the simulator is stopped.
  ASSERT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(std::filesystem::symlink_status(link)); }, 10s));
  kill(run->Pid(), SIGTERM);
  EXPECT_EQ(ExitCode(*run), 128 + SIGTERM) << run->Err();
}

struct GroupSignal {
  const char* name;
  int signal;
};

void PrintTo(const GroupSignal& signal, std::ostream* out) {
  *out << signal.name;
}

class RunGroupSignalTest : public RunTest, public testing::WithParamInterface<GroupSignal> {};

// A shell script and the program it runs both hear the signal sent to the wrapper; the wrapper
// ends as the script does. (The inner shell's word on the sleep a SIGQUIT ended is not ours.)
TEST_P(RunGroupSignalTest, SignalReachesTheWholeCommand) {
  auto run = Run({"--", "sh", "-c",
                  "trap 'echo outer; exit 7' INT TERM HUP QUIT; "
                  "sh -c \"trap 'echo inner; exit 0' INT TERM HUP QUIT; echo up; "
                  "while :; do sleep 0.05; done\" 2> /dev/null"});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  kill(run->Pid(), GetParam().signal);
  EXPECT_EQ(ExitCode(*run, 10s), 7) << run->Err();
  EXPECT_EQ(run->Out(), "up\ninner\nouter\n");
  EXPECT_EQ(run->Err(), "gatewaysim-run: the simulator's trace is empty\n");
  EXPECT_TRUE(NothingOfTheRunLeft()) << "part of the command outlived the run";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RunGroupSignalTest,
    testing::Values(GroupSignal{"Interrupt", SIGINT}, GroupSignal{"Terminate", SIGTERM},
                    GroupSignal{"HangUp", SIGHUP}, GroupSignal{"Quit", SIGQUIT}),
    [](const testing::TestParamInfo<GroupSignal>& info) { return std::string(info.param.name); });

// gatewaysim-run started from a shell at a terminal, as a user types it: a Ctrl-C typed there
// reaches the command once.
TEST_F(RunTest, CtrlCAtTheTerminalReachesTheCommandOnce) {
  const UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.Valid());
  ASSERT_EQ(grantpt(master.Get()), 0);
  ASSERT_EQ(unlockpt(master.Get()), 0);
  const std::string terminal = ptsname(master.Get());
  const std::string stop = scratch / "stop";
  const std::string tmpdir = "TMPDIR=" + temporary.Path();
  const std::string tag = Tag();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own whose controlling terminal is the pty, as a login shell's is.
    setsid();
    const int fd = open(terminal.c_str(), O_RDWR);
    for (const int to : {0, 1, 2}) dup2(fd, to);
    putenv(const_cast<char*>(tmpdir.c_str()));
    putenv(const_cast<char*>(tag.c_str()));
    execl(GATEWAYSIM_RUN_EXE, GATEWAYSIM_RUN_EXE, "--", "sh", "-c",
          "trap 'echo int' INT; echo up; while [ ! -e \"$1\" ]; do sleep 0.05; done; exit 7", "sh",
          stop.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Never a pid of 0 or less here: kill() would take those as whole groups, or everyone.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } killOnExit{pid};
  std::string seen;
  const auto readUntil = [&](const std::string& text) {
    return WaitUntil(
        [&] {
          pollfd ready{master.Get(), POLLIN, 0};
          if (poll(&ready, 1, 10) > 0 && (ready.revents & POLLIN) != 0) {
            char buffer[256];
            const ssize_t got = read(master.Get(), buffer, sizeof buffer);
            if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
          }
          return seen.find(text) != std::string::npos;
        },
        10s, 0ms);
  };
  ASSERT_TRUE(readUntil("up\r\n")) << seen;
  ASSERT_EQ(write(master.Get(), "\x03", 1), 1);
  ASSERT_TRUE(readUntil("int\r\n")) << seen;
  std::ofstream(stop) << "";
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s, 5ms)) << seen;
  killOnExit.pid = 0;  // reaped
  EXPECT_TRUE(readUntil("gatewaysim-run: the simulator's trace is empty\r\n")) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status << " " << seen;
  EXPECT_EQ(seen, "up\r\n^Cint\r\ngatewaysim-run: the simulator's trace is empty\r\n");
}

// A simulator that dies during the run fails it, whatever the command says.
TEST_F(RunTest, SimulatorCrashIsReportedAndFailsTheRun) {
  const std::string go = MakeFifo();
  auto run = Run({"--", "sh", "-c", "echo up; read x < \"$1\"", "sh", go},
                 ChildOptions().Set("ASAN_OPTIONS", AsanOptionsWith("handle_segv=0")));
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGSEGV);
  EXPECT_TRUE(WaitUntil([&] { return Simulators().empty(); }, 10s));
  Release(go);
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator was killed by signal 11 (Segmentation fault) during the "
            "run\ngatewaysim-run: the simulator's trace is empty\n");
}

// A simulator whose line cannot be opened reports it at once, and the command never runs against
// a line that is not there.
TEST_F(RunTest, StartUpErrorIsReportedAtOnceAndTheCommandNotRun) {
  keepsTemporaryFiles = true;
  auto run = Run({"--simulator", SimulatorScript("COM2=/nonexistent/port exec \"$GATEWAYSIM\""),
                  "--", "echo", "ran"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(run->Out(), "");
  const std::string err = run->Err();
  const std::string path = KeptLogIn(err);
  EXPECT_EQ(err.substr(0, err.find("\n") + 1),
            "gatewaysim-run: the simulator reported an error while setting up its line: Win32 "
            "Error Code: 2\n");
  // The cause comes first, however many corrupt-packet lines followed it.
  const std::string shown = err.substr(err.find('\n') + 1);
  EXPECT_TRUE(shown.starts_with("gatewaysim-run: the simulator's trace is in " + path + "; "))
      << err;
  EXPECT_NE(shown.find(":\nWin32 Error Code: 2\n"), std::string::npos) << err;
  EXPECT_TRUE(ReadFile(path).starts_with("Win32 Error Code: 2\n"));
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// The start-up's error lines are shown as well as the last 40, when they are not among them.
TEST_F(RunTest, FailedRunShowsTheStartUpErrorsAndTheLastFortyLines) {
  keepsTemporaryFiles = true;
  std::string trace = "Win32 Error Code: 2\nWin32 Error Code: 9\n";
  std::string last;
  for (int i = 1; i <= 60; ++i) {
    trace += "line " + std::to_string(i) + "\n";
    if (i > 20) last += "line " + std::to_string(i) + "\n";
  }
  const std::string written = scratch / "trace";
  std::ofstream(written) << trace;
  // In one write, so that the run sees it whole.
  auto run = Run({"--simulator", SimulatorScript("cat '" + written + "'\nexec sleep 600"), "--",
                  "echo", "ran"});
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Out(), "");
  const std::string path = KeptLogIn(run->Err());
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator reported an error while setting up its line: Win32 "
            "Error Code: 2\ngatewaysim-run: the simulator's trace is in " +
                path +
                "; its first lines, the start-up's errors:\nWin32 Error Code: 2\nWin32 Error "
                "Code: 9\ngatewaysim-run: its last 40 lines:\n" +
                last);
  EXPECT_EQ(ReadFile(path), trace);
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// A trace of 208 MB: its last lines are shown without the whole of it in memory.
TEST_F(RunTest, HugeLogIsReadFromItsEndInBoundedMemory) {
  keepsTemporaryFiles = true;
  auto run = Run({"--simulator",
                  SimulatorScript("yes 'Packet corrupt (did not receive correct startbyte)!' | "
                                  "head -n 4000000\nexec \"$GATEWAYSIM\""),
                  "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(ExitCode(*run), 3) << run->Err().substr(0, 1000);
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += kCorruptLine;
  const std::string path = KeptLogIn(run->Err());
  EXPECT_EQ(run->Err(), "gatewaysim-run: the simulator's trace is in " + path +
                            "; its last 40 lines:\n" + forty);
  EXPECT_EQ(std::filesystem::file_size(path), 4000000u * kCorruptLine.size());
  // The largest of the run's processes (the run, the simulator, the shells), in KiB.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 100 * 1024);
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// A run that failed before the simulator ran has no trace to keep, and says nothing of one.
TEST_F(RunTest, FailureBeforeTheSimulatorRanKeepsNoLog) {
  const std::string link = scratch / "taken";
  std::ofstream(link) << "the user's own file\n";
  auto taken = Run({"--link", link, "--", "true"});
  EXPECT_EQ(ExitCode(*taken), 125);
  EXPECT_EQ(taken->Err(), "gatewaysim-run: cannot make the link " + link + ": File exists\n");
  auto missing = Run({"--simulator", "/nonexistent/sim", "--", "true"});
  EXPECT_EQ(ExitCode(*missing), 125);
  EXPECT_EQ(missing->Err(),
            "gatewaysim-run: cannot start the simulator /nonexistent/sim: No such file or "
            "directory\n");
  EXPECT_EQ(RemoveKeptLogs(), 0);
}

// Someone who takes the name a failed run's log was to get does not keep it from being kept.
TEST_F(RunTest, PlantedNameDoesNotStopTheLogBeingKept) {
  keepsTemporaryFiles = true;
  auto run = Run({"--simulator", SimulatorScript("echo hello\nexec \"$GATEWAYSIM\""), "--", "sh",
                  "-c", "exit 4"},
                 ChildOptions()
                     .Set("LD_PRELOAD", PLANT_NAME_SHIM)
                     .Set("ASAN_OPTIONS", AsanOptionsWith("verify_asan_link_order=0")));
  EXPECT_EQ(ExitCode(*run), 4) << run->Err();
  const std::string path = KeptLogIn(run->Err());
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator's trace is in " + path + "; its last line:\nhello\n");
  EXPECT_EQ(ReadFile(path), "hello\n");
  // The planted file is left as it was.
  int planted = 0;
  for (const auto& file : std::filesystem::directory_iterator(temporary.Path())) {
    if (file.path() != path) {
      EXPECT_EQ(ReadFile(file.path()), "planted\n");
      ++planted;
    }
  }
  EXPECT_EQ(planted, 1);
  EXPECT_EQ(RemoveKeptLogs(), 2);
}

// The link is gone before the line it names: it never points at a pseudo-terminal that is freed
// (and may be another's next). The simulator takes 2 s to stop, so the order shows.
TEST_F(RunTest, LinkIsRemovedBeforeTheLineCloses) {
  const std::string link = scratch / "ttyHOST";
  const std::string go = MakeFifo();
  auto run =
      Run({"--link", link, "--simulator", SimulatorScript("trap '' TERM\nexec \"$GATEWAYSIM\""),
           "--", "sh", "-c", "echo up; read x < \"$1\"", "sh", go});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  const UniqueFd host(open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(host.Valid());
  Release(go);
  ASSERT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(std::filesystem::symlink_status(link)); }, 10s));
  pollfd line{host.Get(), POLLIN, 0};
  EXPECT_EQ(poll(&line, 1, 0), 0) << "the line hung up before its link went: " << line.revents;
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
}

// A command given as {} is the device, and is named so when it cannot run; a command that
// never started says nothing of the simulator's trace.
TEST_F(RunTest, CommandGivenAsBracesIsReportedByTheDevice) {
  auto run = Run({"--", "{}"});
  EXPECT_EQ(ExitCode(*run), 126);
  EXPECT_TRUE(std::regex_match(
      run->Err(), std::regex("gatewaysim-run: cannot run /dev/pts/[0-9]+: Permission denied\n")))
      << run->Err();
}

// A simulator stopped (SIGSTOP) is woken to hear its SIGTERM: the run does not wait for it.
TEST_F(RunTest, StoppedSimulatorIsStoppedAtOnce) {
  const std::string go = MakeFifo();
  auto run = Run({"--", "sh", "-c", "echo up; read x < \"$1\"; echo ending", "sh", go});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(simulators[0]) == 'T'; }, 10s));
  Release(go);
  ASSERT_TRUE(run->WaitForOut("up\nending\n")) << run->Err();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);
}

// With SIGHUP ignored (nohup, a CI runner), a run killed with SIGKILL still leaves no simulator
// (TearDown looks), nor any of the command.
TEST_F(RunTest, NohupRunKilledLeavesNothing) {
  auto run = RunAs(
      {"nohup", GATEWAYSIM_RUN_EXE, "--", "sh", "-c", "echo up; while :; do sleep 0.05; done"});
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  kill(run->Pid(), SIGKILL);
  EXPECT_EQ(ExitCode(*run), 128 + SIGKILL);
  EXPECT_TRUE(NothingOfTheRunLeft()) << "part of the run outlived it";
}

// What --fault drop, flip and noise make of `sent` in one direction (`arrow` '<' or '>'), by the
// rule fault_layer.h gives, worked out here on its own; `notes` gets the wire log's fault lines
// (without their times).
struct ByteFaultChances {
  double noise = 0;
  double drop = 0;
  double flip = 0;
};

Bytes ForeseeByteFaults(const Bytes& sent, std::uint64_t seed, char arrow,
                        const ByteFaultChances& chances, std::vector<std::string>& notes) {
  std::uint64_t state = seed ^ (arrow == '<' ? 0 : 0xd1b54a32d192ed03ULL);
  const auto draw = [&state] {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  const auto hits = [&draw](double chance) {
    return static_cast<double>(draw() >> 11) / 9007199254740992.0 < chance;
  };
  const auto hex = [](unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return std::string(text);
  };
  Bytes arrived;
  for (std::size_t at = 0; at < sent.size(); ++at) {
    const auto note = [&](const std::string& what, const std::string& detail) {
      notes.push_back(std::string(1, arrow) + " " + what + " at byte " + std::to_string(at) + ": " +
                      detail);
    };
    if (chances.noise > 0 && hits(chances.noise)) {
      const auto inserted = static_cast<unsigned char>(draw() & 0xFF);
      note("noise", hex(inserted));
      arrived.push_back(inserted);
    }
    if (chances.drop > 0 && hits(chances.drop)) {
      note("drop", hex(sent[at]));
      continue;
    }
    unsigned char byte = sent[at];
    if (chances.flip > 0 && hits(chances.flip)) {
      byte = static_cast<unsigned char>(byte ^ (1U << (draw() % 8)));
      note("flip", hex(sent[at]) + " -> " + hex(byte));
    }
    arrived.push_back(byte);
  }
  return arrived;
}

std::string HexOf(const Bytes& bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, " %02x", byte);
    text += pair;
  }
  return text.empty() ? text : text.substr(1);
}

// The gatewaypeer built beside gatewaysim-run.
std::string PeerBesideUs() {
  return (std::filesystem::path(GATEWAYSIM_RUN_EXE).parent_path() / "gatewaypeer").string();
}

// A host that sends one query and prints, in hex, the COUNT bytes it reads back (fewer when
// they do not come within 60 s, which only bounds a failure).
const std::string kQueryHost =
    "import serial, sys\n"
    "port = serial.Serial(sys.argv[1], 9600, rtscts=True, timeout=60)\n"
    "port.write(bytes([0xa5, 0, 0, 0x70, 0]))\n"
    "print(port.read(int(sys.argv[2])).hex(' '))\n";

// The decoded lines of a run whose host sends a byte of noise and a packet of another type
// before its query: each unit in words, in order, each direction on its own.
TEST_F(RunTest, WireLogSaysWhatEachUnitWas) {
  const std::string wire = scratch / "wire.log";
  const std::string host =
      "import serial, sys\n"
      "port = serial.Serial(sys.argv[1], 9600, rtscts=True, timeout=60)\n"
      "port.write(bytes([0x13, 0xa5, 0x34, 0x12, 0x41, 0x03, 1, 2, 3]))\n"
      "port.write(bytes([0xa5, 0, 0, 0x70, 0]))\n"
      "print(port.read(20).hex(' '))\n";
  auto run = Run({"--wire", wire, "--", SYSTEM_PYTHON, "-c", host, "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), HexOf(kFirstReply) + "\n");
  std::vector<std::string> decoded[2];
  for (const std::string& line : UntimedLines(ReadFile(wire))) {
    if (line.rfind("= ", 0) == 0) decoded[line[2] == '<'].push_back(line.substr(4));
  }
  EXPECT_EQ(decoded[0], (std::vector<std::string>{
                            "1 byte outside any packet: 13",
                            "packet of type 0x41, address 0x1234, 3 data bytes",
                            "query to 0x0000",
                        }));
  EXPECT_EQ(decoded[1], (std::vector<std::string>{
                            "acknowledgement 0x27",
                            "data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, "
                            "channel 3 = 34, channel 4 = 67",
                        }));
}

// A fault keeps its own line, and the decoded lines say what arrived after it: with noise
// (seed 1) a byte lands in the reply's payload, which the packet's len then ends before, and
// every byte flipped leaves nothing but bytes outside any packet. However the reply was
// chunked, the line of the fault inside the packet comes before the packet's.
TEST_F(RunTest, WireLogSaysWhatArrivedAfterTheFaults) {
  const std::string wire = scratch / "wire.log";
  struct Case {
    std::string fault;
    std::string arrives;
    std::vector<std::string> faults;  // the gateway's direction's, flips left out
    std::vector<std::string> units;
  };
  const std::string flipped = "a7 ad 01 20 40 4e 2d 08 03 44 10 12 80 08 07 26 10 14 41 10";
  const std::string noisyPacket =
      "= < data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, channel 3 = 8803, "
      "channel 0 = 17156";
  for (const Case& c : {
           Case{"<noise=0.2",
                "27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 63 22 00 04 43",
                {"! < noise at byte 15: 63", "! < noise at byte 19: 9c"},
                {"= < acknowledgement 0x27", noisyPacket, "= < 2 bytes outside any packet: 9c 00"}},
           Case{"<flip=1", flipped, {}, {"= < 20 bytes outside any packet: " + flipped}},
       }) {
    auto run = Run(
        {"--wire", wire, "--fault", c.fault, "--", SYSTEM_PYTHON, "-c", kQueryHost, "{}", "20"});
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), c.arrives + "\n") << c.fault;
    std::vector<std::string> faults;
    std::vector<std::string> units;
    std::size_t faultInPacket = 0;
    std::size_t packetLine = 0;
    const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.rfind("! <", 0) == 0 && line.find(" flip ") == std::string::npos) {
        faults.push_back(line);
      }
      if (line == "! < noise at byte 15: 63") faultInPacket = i;
      if (line.rfind("= <", 0) == 0) units.push_back(line);
      if (line == noisyPacket) packetLine = i;
    }
    EXPECT_EQ(faults, c.faults) << c.fault;
    EXPECT_EQ(units, c.units) << c.fault;
    if (!c.faults.empty()) {
      EXPECT_LT(faultInPacket, packetLine) << c.fault;
    }
    std::filesystem::remove(wire);
  }
}

TEST_F(RunTest, BadFaultsAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string count = "N must be a whole number from 1 to 1000000000";
  const std::string chance = "P must be a probability from 0 to 1";
  const std::string ms = "MS must be a whole number of milliseconds from 0 to 3600000";
  const std::string kinds = " (split, delay, drop, flip, noise, hangup, stall)";
  for (const Case& c : {
           Case{{"--fault", "drop"}, "bad --fault 'drop': [>|<]NAME=VALUE expected"},
           Case{{"--fault", "<=1"}, "bad --fault '<=1': [>|<]NAME=VALUE expected"},
           Case{{"--fault", "|drop=1"},
                "bad --fault '|drop=1': no fault is called '|drop'" + kinds},
           Case{{"--fault", "lose=0.5"},
                "bad --fault 'lose=0.5': no fault is called 'lose'" + kinds},
           Case{{"--fault", "<drop=1.5"}, "bad --fault '<drop=1.5': " + chance},
           Case{{"--fault", "flip=-0.1"}, "bad --fault 'flip=-0.1': " + chance},
           Case{{"--fault", "noise=0.5x"}, "bad --fault 'noise=0.5x': " + chance},
           Case{{"--fault", "drop="}, "bad --fault 'drop=': " + chance},
           // What strtod takes beyond a decimal constant: a sign, hex, inf, nan; and a
           // probability so small it would read as none at all.
           Case{{"--fault", "drop=+0.5"}, "bad --fault 'drop=+0.5': " + chance},
           Case{{"--fault", "drop=0x1p-1"}, "bad --fault 'drop=0x1p-1': " + chance},
           Case{{"--fault", "flip=inf"}, "bad --fault 'flip=inf': " + chance},
           Case{{"--fault", "flip=nan"}, "bad --fault 'flip=nan': " + chance},
           Case{{"--fault", "noise=1e-400"}, "bad --fault 'noise=1e-400': " + chance},
           Case{{"--fault", "noise=1e1"}, "bad --fault 'noise=1e1': " + chance},
           Case{{"--fault", "noise=."}, "bad --fault 'noise=.': " + chance},
           Case{{"--fault", "noise=1e"}, "bad --fault 'noise=1e': " + chance},
           Case{{"--fault", "noise=e-3"}, "bad --fault 'noise=e-3': " + chance},
           Case{{"--fault", "noise= 0.5"}, "bad --fault 'noise= 0.5': " + chance},
           Case{{"--fault", ">split=0"}, "bad --fault '>split=0': " + count},
           Case{{"--fault", "split=1.5"}, "bad --fault 'split=1.5': " + count},
           Case{{"--fault", "split=99999999999"}, "bad --fault 'split=99999999999': " + count},
           Case{{"--fault", "delay=ten"},
                "bad --fault 'delay=ten': MS or MIN-MAX must be whole numbers of milliseconds "
                "from 0 to 3600000"},
           Case{{"--fault", "delay=5-"},
                "bad --fault 'delay=5-': MS or MIN-MAX must be whole numbers of milliseconds "
                "from 0 to 3600000"},
           Case{{"--fault", "delay=9-3"}, "bad --fault 'delay=9-3': MIN must not be more than MAX"},
           Case{{"--fault", "stall=10"}, "bad --fault 'stall=10': N:MS expected"},
           Case{{"--fault", "stall=0:10"}, "bad --fault 'stall=0:10': " + count},
           Case{{"--fault", "stall=10:3600001"}, "bad --fault 'stall=10:3600001': " + ms},
           Case{{"--fault", "hangup=x"}, "bad --fault 'hangup=x': " + count},
           Case{{"--fault", "hangup=5:1.5"}, "bad --fault 'hangup=5:1.5': " + ms},
           Case{{"--seed", "-1"},
                "bad --seed '-1': N must be a whole number from 0 to 18446744073709551615"},
           Case{{"--seed", "18446744073709551616"},
                "bad --seed '18446744073709551616': N must be a whole number from 0 to "
                "18446744073709551615"},
       }) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--", "true"});
    auto run = Run(arguments);
    EXPECT_EQ(ExitCode(*run), 125) << c.message;
    EXPECT_EQ(run->Err(), "gatewaysim-run: " + c.message + "\nTry 'gatewaysim-run --help'.\n");
    EXPECT_TRUE(Simulators().empty()) << c.message;
  }
}

TEST_F(RunTest, GoodFaultsAreTakenAndTheSeedIsSaid) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::string seedOne = "gatewaysim-run: faults on, seed 1\n";
  for (const Case& c : {
           Case{{}, ""},
           Case{{"--seed", "9"}, ""},
           Case{{"--fault", "<split=1"}, seedOne},
           Case{{"--fault", ">delay=5", "--fault", "delay=0-10"}, seedOne},
           Case{{"--fault", "drop=0", "--fault", "flip=1", "--fault", "noise=0.25"}, seedOne},
           Case{{"--fault", "flip=1.0", "--fault", "<stall=3:0"}, seedOne},
           Case{{"--fault", "<drop=.5", "--fault", "<noise=1e-3"}, seedOne},
           Case{{"--fault", "drop=1.", "--fault", "flip=25E-2", "--fault", "noise=0e-400"}, seedOne},
           Case{{"--fault", "drop=0.001e+3"}, seedOne},
           // Below the least normal double, and not 0: strtod says ERANGE all the same.
           Case{{"--fault", "noise=1e-310"}, seedOne},
           Case{{"--seed", "18446744073709551615", "--fault", "drop=0.5"},
                "gatewaysim-run: faults on, seed 18446744073709551615\n"},
           Case{{"--fault", "hangup=5", "--fault", "<hangup=1:10"}, seedOne},
       }) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--", "true"});
    auto run = Run(arguments);
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " " + argument;
    EXPECT_EQ(ExitCode(*run), 0) << shown;
    EXPECT_EQ(run->Err(), c.err) << shown;
  }
}

// Drop, flip and noise on the reply, for two seeds: exactly the bytes the seed foretells arrive,
// and the wire log says each fault, at its byte, in the order done.
TEST_F(RunTest, ByteFaultsAreTheSeedsAndLogged) {
  const std::string wire = scratch / "wire.log";
  for (const std::uint64_t seed : {std::uint64_t{7}, std::uint64_t{20261224}}) {
    std::vector<std::string> notes;
    const Bytes arrives = ForeseeByteFaults(kFirstReply, seed, '<', {0.25, 0.25, 0.5}, notes);
    auto run = Run({"--wire", wire, "--seed", std::to_string(seed), "--fault", "<flip=0.5",
                    "--fault", "<noise=0.25", "--fault", "<drop=0.25", "--", SYSTEM_PYTHON, "-c",
                    kQueryHost, "{}", std::to_string(arrives.size())});
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), HexOf(arrives) + "\n") << seed;
    EXPECT_EQ(run->Err(), "gatewaysim-run: faults on, seed " + std::to_string(seed) + "\n");
    std::vector<std::string> logged;
    std::string carried;
    for (const std::string& line : UntimedLines(ReadFile(wire))) {
      if (line.rfind("! ", 0) == 0) logged.push_back(line.substr(2));
      if (line.rfind("< ", 0) == 0) carried.append(" ").append(line, 2);
    }
    EXPECT_EQ(logged, notes) << seed;
    EXPECT_EQ(carried, std::string(" ").append(HexOf(arrives))) << seed;
    std::filesystem::remove(wire);
  }
}

// The '!' lines are in the order of the bytes they are on, whatever is done at a piece's start:
// a byte lost just before a piece is logged before the piece's split and its delay.
TEST_F(RunTest, FaultLinesAreInTheBytesOrder) {
  std::vector<std::string> notes;
  const Bytes arrives = ForeseeByteFaults(kFirstReply, 7, '<', {0, 0.4, 0}, notes);
  const std::string wire = scratch / "wire.log";
  auto run = Run({"--wire", wire, "--seed", "7", "--fault", "<split=3", "--fault", "<drop=0.4",
                  "--fault", "<delay=1", "--", SYSTEM_PYTHON, "-c", kQueryHost, "{}",
                  std::to_string(arrives.size())});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), HexOf(arrives) + "\n");
  const std::regex kAtByte("^! < [a-z]+ at byte ([0-9]+)");
  long before = -1;
  std::size_t drops = 0;
  for (const std::string& line : UntimedLines(ReadFile(wire))) {
    std::smatch at;
    if (!std::regex_search(line, at, kAtByte)) continue;
    drops += line.find(" drop ") != std::string::npos;
    EXPECT_GE(std::stol(at[1]), before) << line;
    before = std::stol(at[1]);
  }
  EXPECT_EQ(drops, kFirstReply.size() - arrives.size());
}

// The log's times never go back, whatever came last: a '!' line after the last chunk (a hang-up
// that keeps the line down) and then the packet it cut off, said at the close. A byte lost at
// the end of a chunk is said with that chunk, not held for the direction's next one: here the
// reply's last byte, lost, is said before the byte the host sends once it has the rest.
TEST_F(RunTest, WireLogTimesNeverGoBackAndALostLastByteIsSaidAtOnce) {
  std::uint64_t seed = 1;
  std::vector<std::string> notes;
  for (;; ++seed, notes.clear()) {
    ForeseeByteFaults(kFirstReply, seed, '<', {0, 0.3, 0}, notes);
    if (!notes.empty() && notes.back() == "< drop at byte 19: 00") break;
  }
  const Bytes arrives = ForeseeByteFaults(kFirstReply, seed, '<', {0, 0.3, 0}, notes);
  // The reply's last byte may reach the relay in a read of its own, after the host has all it
  // counts (a busy machine's pty hands a write over in pieces): the host sends its byte only
  // once the test has seen the loss said, which it is without any more of the reply's
  // direction. Once its byte is sent, the host stays until the test has seen the relay take
  // it: a relay told to stop stops, and a byte it has not read by then is never logged. The
  // read's time-out only bounds a failure: the bytes counted all arrive.
  const std::string host =
      "import serial, sys\n"
      "port = serial.Serial(sys.argv[1], 9600, rtscts=True, timeout=60)\n"
      "port.write(bytes([0xa5, 0, 0, 0x70, 0]))\n"
      "got = port.read(int(sys.argv[2]))\n"
      "if len(sys.argv) > 3:\n"
      "    open(sys.argv[3]).readline()\n"
      "try:\n"
      "    port.write(bytes([0x0d]))\n"
      "    port.flush()\n"
      "    sent = True\n"
      "except Exception:  # the line gone: pyserial's error, or tcdrain's\n"
      "    sent = False\n"
      "print(got.hex(' '), flush=True)\n"
      "if sent and len(sys.argv) > 4:\n"
      "    open(sys.argv[4]).readline()\n";
  struct Case {
    std::vector<std::string> faults;
    std::size_t count;
    std::string printed;
    bool sent;  // the host's last byte reaches the relay: the line is up
  };
  const Case cases[] = {
      {{"--fault", "<hangup=10"}, 10, "27 a5 00 00 00 0e 29 00 01 45", false},
      {{"--seed", std::to_string(seed), "--fault", "<drop=0.3"},
       arrives.size(),
       HexOf(arrives),
       true},
  };
  const std::string wire = scratch / "wire.log";
  const std::string fifo = MakeFifo();
  const std::string lossSaid = scratch / "loss-said";
  ASSERT_EQ(mkfifo(lossSaid.c_str(), 0600), 0);
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--wire", wire};
    arguments.insert(arguments.end(), c.faults.begin(), c.faults.end());
    const std::vector<std::string> command = {"--", SYSTEM_PYTHON, "-c",
                                              host, "{}",          std::to_string(c.count)};
    arguments.insert(arguments.end(), command.begin(), command.end());
    if (c.sent) arguments.insert(arguments.end(), {lossSaid, fifo});
    auto run = Run(arguments);
    if (c.sent) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
            return std::find(lines.begin(), lines.end(), "! < drop at byte 19: 00") != lines.end();
          },
          30s))
          << ReadFile(wire);
      Release(lossSaid);
      EXPECT_TRUE(WaitUntil(
          [&] {
            const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
            return std::find(lines.begin(), lines.end(), "> 0d") != lines.end();
          },
          30s))
          << ReadFile(wire);
      Release(fifo);
    }
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), c.printed + "\n") << c.faults.back();
    const std::string log = ReadFile(wire);
    std::istringstream in(log);
    long long before = -1;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const long long micros = std::stoll(line.substr(0, line.find(' ')));
      EXPECT_GE(micros, before) << c.faults.back() << "\n" << log;
      before = micros;
      lines.push_back(line.substr(11));
    }
    if (c.faults.back() == "<drop=0.3") {
      const auto sent = std::find(lines.begin(), lines.end(), "> 0d");
      EXPECT_NE(sent, lines.end()) << log;
      EXPECT_NE(std::find(lines.begin(), sent, "! < drop at byte 19: 00"), sent) << log;
    }
    std::filesystem::remove(wire);
  }
}

// Split into single bytes both ways, with flips: two runs of one seed log the same lines, times
// apart, and each piece of one byte comes after a split line.
TEST_F(RunTest, SameSeedGivesTheSameWireLog) {
  std::vector<std::string> notes;
  const Bytes arrives = ForeseeByteFaults(kFirstReply, 5, '<', {0, 0, 0.3}, notes);
  std::vector<std::string> logs[2];
  for (std::vector<std::string>& log : logs) {
    const std::string wire = scratch / "wire.log";
    auto run = Run({"--wire", wire, "--seed", "5", "--fault", "split=1", "--fault", "<flip=0.3",
                    "--", SYSTEM_PYTHON, "-c", kQueryHost, "{}", "20"});
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), HexOf(arrives) + "\n");
    log = UntimedLines(ReadFile(wire));
    std::filesystem::remove(wire);
  }
  EXPECT_EQ(logs[0], logs[1]);
  ASSERT_GE(logs[0].size(), 5u);
  EXPECT_EQ(logs[0][0], "> a5");
  EXPECT_EQ(logs[0][1], "! > split at byte 1");
  EXPECT_EQ(logs[0][2], "> 00");
  std::size_t splits = 0;
  for (const std::string& line : logs[0])
    splits += line.find(" split at byte ") != std::string::npos;
  EXPECT_EQ(splits, 4u + 19u);
}

// Stall and delay hold the bytes, and lose none: the reply arrives whole, and late by both.
TEST_F(RunTest, StallAndDelayHoldTheBytes) {
  const std::string wire = scratch / "wire.log";
  const auto start = std::chrono::steady_clock::now();
  auto run = Run({"--wire", wire, "--fault", "<stall=10:300", "--fault", ">delay=200", "--",
                  SYSTEM_PYTHON, "-c", kQueryHost, "{}", "20"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(run->Out(), HexOf(kFirstReply) + "\n");
  const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "! > delay at byte 0: 200 ms"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "! < stall at byte 10: 300 ms"), lines.end());
}

// Each direction's pauses hold that direction alone: while the host's bytes are held by a stall
// or a delay, what the simulator sends reaches the host at once, and while the simulator's are
// held, what the host sends reaches the simulator. The pauses last a minute; each check waits
// far less, and the run's end cuts the pause short.
TEST_F(RunTest, APauseHoldsItsOwnDirectionAlone) {
  const std::string wire = scratch / "wire.log";
  const std::string fifo = MakeFifo();
  struct Case {
    std::string fault;
    std::string note;  // the wire log's line once the pause has begun
  };
  // The host's bytes held: the simulator speaks once the pause has begun, and the host hears it.
  for (const Case& c : {Case{">stall=1:60000", "! > stall at byte 1: 60000 ms"},
                        Case{">delay=60000", "! > delay at byte 0: 60000 ms"}}) {
    const std::string simulator = SimulatorScript(
        "stty -F \"$COM2\" raw -echo crtscts || exit 1\n"
        "read x < '" +
        fifo + "'\nprintf hello > \"$COM2\"\nexec sleep 600");
    const std::string host =
        "import os, select, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "os.write(fd, b'qq')\n"
        "got = b''\n"
        "end = time.monotonic() + 20\n"
        "while len(got) < 5 and time.monotonic() < end:\n"
        "    ready, _, _ = select.select([fd], [], [], end - time.monotonic())\n"
        "    if ready:\n"
        "        got += os.read(fd, 64)\n"
        "print(got.hex(' '))\n";
    // The stand-in's line is left at 38400: no wire between it and the host.
    auto run = Run({"--no-pace", "--wire", wire, "--simulator", simulator, "--fault", c.fault,
                    "--", SYSTEM_PYTHON, "-c", host, "{}"});
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
          return std::find(lines.begin(), lines.end(), c.note) != lines.end();
        },
        10s))
        << c.fault << ": " << ReadFile(wire);
    Release(fifo);
    EXPECT_EQ(ExitCode(*run), 0) << c.fault << ": " << run->Err();
    EXPECT_EQ(run->Out(), "68 65 6c 6c 6f\n") << c.fault;
    std::filesystem::remove(wire);
  }
  // The simulator's bytes held: the host speaks once the pause has begun, and the simulator
  // hears it. The host's second wait is on a fifo of its own: opened again, the first one could
  // still have the first release's writer, whose close would end the wait at once.
  const std::string heard = scratch / "heard";
  const std::string last = scratch / "last";
  ASSERT_EQ(mkfifo(last.c_str(), 0600), 0);
  for (const Case& c : {Case{"<stall=1:60000", "! < stall at byte 1: 60000 ms"},
                        Case{"<delay=60000", "! < delay at byte 0: 60000 ms"}}) {
    const std::string simulator = SimulatorScript(
        "stty -F \"$COM2\" raw -echo crtscts || exit 1\n"
        "printf ww > \"$COM2\"\nhead -c 4 \"$COM2\" > '" +
        heard + ".part'\nmv '" + heard + ".part' '" + heard + "'\nexec sleep 600");
    // The stand-in's line is left at 38400: no wire between it and the host.
    auto run = Run({"--no-pace", "--wire", wire, "--simulator", simulator, "--fault", c.fault,
                    "--", "sh", "-c", "read x < \"$2\"; printf ping > \"$1\"; read x < \"$3\"",
                    "sh", "{}", fifo, last});
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
          return std::find(lines.begin(), lines.end(), c.note) != lines.end();
        },
        10s))
        << c.fault << ": " << ReadFile(wire);
    Release(fifo);
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(heard); }, 10s)) << c.fault;
    EXPECT_EQ(ReadFile(heard), "ping") << c.fault;
    Release(last);
    EXPECT_EQ(ExitCode(*run), 0) << c.fault << ": " << run->Err();
    std::filesystem::remove(heard);
    std::filesystem::remove(wire);
  }
}

// gatewaypeer as the host: a reply split into single bytes passes; one whose bytes are flipped
// is reported as a bad reply, and a line that hangs up mid-reply as that.
TEST_F(RunTest, GatewaypeerShowsWhatTheFaultsDo) {
  struct Case {
    std::string fault;
    int status;
    std::string out;  // what its standard output holds
    std::string err;  // what its standard error holds
  };
  const std::string said = "gatewaysim-run: faults on, seed 1\n";
  for (const Case& c : {
           Case{"<split=1", 0, "  raw        " + HexOf(kFirstReply) + "\n", said},
           Case{"<flip=1", 1, "",
                said + "gatewaypeer: reply 1: reply starts with 0xa7, not the acknowledgement "
                       "byte 0x27\n"},
           Case{"<hangup=10", 1, "",
                said + "gatewaypeer: reply 1: line failed while waiting: the line hung up "
                       "(error 5)\n"},
       }) {
    auto run = Run({"--fault", c.fault, "--", PeerBesideUs(), "--timeout", "10", "{}"});
    EXPECT_EQ(ExitCode(*run), c.status) << c.fault << ": " << run->Err();
    EXPECT_NE(run->Out().find(c.out), std::string::npos) << c.fault << ": " << run->Out();
    EXPECT_NE(run->Err().find(c.err), std::string::npos) << c.fault << ": " << run->Err();
    EXPECT_EQ(RemoveKeptLogs(), c.status == 0 ? 0 : 1) << c.fault;
  }
}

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
    EXPECT_NE(std::find(lines.begin(), lines.end(), "! < hangup at byte 10: the line stays down"),
              lines.end());
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("not read"), std::string::npos) << line;
    }
  }
  // One that never reads: the bytes were written, not read, and the log says so.
  const std::string fifo = MakeFifo();
  auto asleep = Run({"--wire", wire, "--fault", "<hangup=10", "--", "sh", "-c",
                     "printf '\\245\\0\\0p\\0' > \"$1\"; read x < \"$2\"", "sh", "{}", fifo});
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> lines = UntimedLines(ReadFile(wire));
        return std::find(lines.begin(), lines.end(),
                         "! < hangup at byte 10: 10 bytes written, not read") != lines.end();
      },
      10s))
      << ReadFile(wire);
  Release(fifo);
  EXPECT_EQ(ExitCode(*asleep), 0) << asleep->Err();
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

// In a folder anyone may write to, another user may make any name beside the link before the
// run re-points it: it is re-pointed all the same, so that a host never reopens the line that
// went (whose number another program may take). The name the link was once re-pointed through
// is taken here.
TEST_F(RunTest, LinkIsRepointedThoughANameBesideItIsTaken) {
  const std::filesystem::path folder = scratch / "public";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  const std::string link = folder / "ttyGW";
  const std::string fifo = MakeFifo();
  // The second wait on a fifo of its own: the first's writer may not have closed yet.
  const std::string last = scratch / "last";
  ASSERT_EQ(mkfifo(last.c_str(), 0600), 0);
  auto run = Run({"--link", link, "--fault", ">hangup=1", "--", "sh", "-c",
                  "read x < " + fifo + "; printf x > " + link + "; read x < " + last});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(link); }, 10s));
  const std::string taken = link + ".new-" + std::to_string(run->Pid());
  ASSERT_EQ(symlink("/dev/null", taken.c_str()), 0);
  Release(fifo);
  std::error_code ignored;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::filesystem::read_symlink(link, ignored) == "/dev/gatewaysim-run-line-is-down";
      },
      10s))
      << std::filesystem::read_symlink(link, ignored);
  Release(last);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Err(), "gatewaysim-run: faults on, seed 1\n");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(taken, ignored), "/dev/null");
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
  const auto back = std::find(lines.begin(), lines.end(), "! > line back at byte 5");
  EXPECT_NE(back, lines.end()) << ReadFile(wire);
  EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.rfind("< ", 0) == 0; }),
            lines.end())
      << ReadFile(wire);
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
       {Case{"<hangup=4:200", {"--link", link}, link, "! < hangup at byte 4: back in 200 ms"},
        Case{">hangup=2:100", {"--link", link}, link, "! > hangup at byte 2: back in 100 ms"}}) {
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

// `stty -F LINE sane` on the simulator's line (ISIG on, intr=^C), then a 0x03 from the host: a
// line that is the simulator's controlling terminal would signal it to its end. The simulator
// is tied to the run by a lifeline terminal of its own, never by the line, and answers on.
TEST_F(RunTest, ByteFromTheHostNeverSignalsTheSimulator) {
  const std::string host =
      "import os, select, sys, tty\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
      "tty.setraw(fd)\n"
      "open(sys.argv[2]).read()\n"
      "os.write(fd, bytes([0x03, 0xA5, 0x00, 0x00, 0x70, 0x00]))\n"
      "got = b''\n"
      "while len(got) < 20 and select.select([fd], [], [], 10)[0]:\n"
      "    got += os.read(fd, 64)\n"
      "print(got.hex())\n";
  const std::string go = MakeFifo();
  auto run = Run({"--", SYSTEM_PYTHON, "-c", host, "{}", go});
  // The simulator's line: the terminal it holds that it has set up.
  std::string line;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<pid_t> simulators = Simulators();
        if (simulators.size() != 1) return false;
        const std::string fds = "/proc/" + std::to_string(simulators[0]) + "/fd";
        std::error_code error;
        for (std::filesystem::directory_iterator fd(fds, error);
             !error && fd != std::filesystem::directory_iterator(); fd.increment(error)) {
          std::error_code ignored;
          const std::string target = std::filesystem::read_symlink(fd->path(), ignored);
          if (target.rfind("/dev/pts/", 0) != 0) continue;
          const int opened = open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
          termios settings{};
          const bool configured = opened >= 0 && tcgetattr(opened, &settings) == 0 &&
                                  (settings.c_cflag & CRTSCTS) != 0 &&
                                  (settings.c_lflag & ICANON) == 0;
          if (opened >= 0) close(opened);
          if (configured) line = target;
        }
        return !line.empty();
      },
      10s, 5ms));
  const int stty = open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stty, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(stty, &settings), 0);
  settings.c_lflag |= ISIG;
  settings.c_cc[VINTR] = 0x03;
  ASSERT_EQ(tcsetattr(stty, TCSANOW, &settings), 0);
  close(stty);
  Release(go);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  std::string reply;
  for (const std::uint8_t byte : kFirstReply) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    reply += hex;
  }
  EXPECT_EQ(run->Out(), reply + "\n");
  EXPECT_EQ(run->Err(), "");
}

// --serve: the line is handed over in one line of JSON and held until the starter lets go.
struct ServeEnding {
  const char* name;
  int signal;  // 0: the starter closes our input instead
  bool inputIsAPipe;
};

void PrintTo(const ServeEnding& ending, std::ostream* out) {
  *out << ending.name;
}

class RunServeTest : public RunTest, public testing::WithParamInterface<ServeEnding> {};

// Each way of being told to stop ends the serve as a run ends: status 0, nothing said, the
// simulator gone, the link removed, no log kept. A served line is a working line the whole time,
// and one whose input is no pipe (/dev/null) is served until signalled.
TEST_P(RunServeTest, LineIsServedUntilToldToStop) {
  const ServeEnding& ending = GetParam();
  const std::string link = scratch / "ttyHOST";
  PipeEnds input;
  ASSERT_TRUE(OpenPipe(input, O_CLOEXEC));
  ChildOptions options;
  if (ending.inputIsAPipe) options.stdinFd = input.read.Get();
  auto run = Run({"--serve", "--link", link}, options);
  input.read.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string out = run->Out();
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(out, parts, std::regex("^\\{\"device\": \"(/dev/pts/[0-9]+)\"")))
      << out;
  const std::string device = parts[1];
  EXPECT_EQ(out, "{\"device\": \"" + device + "\", \"link\": \"" + link + "\", \"version\": 1}\n");
  EXPECT_EQ(std::filesystem::read_symlink(link), device);
  // One query: only after the first reply does the pause begin.
  auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{PeerBesideUs(), link});
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  EXPECT_NE(peer->Out().find(
                "  raw        27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00\n"),
            std::string::npos)
      << peer->Out();
  EXPECT_TRUE(run->Running());
  if (ending.signal != 0) {
    kill(run->Pid(), ending.signal);
  } else {
    input.write.Reset();
  }
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), out);
  EXPECT_EQ(run->Err(), "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_EQ(RemoveKeptLogs(), 0);
  EXPECT_TRUE(NothingOfTheRunLeft());
}

INSTANTIATE_TEST_SUITE_P(Endings, RunServeTest,
                         testing::Values(ServeEnding{"Terminated", SIGTERM, true},
                                         ServeEnding{"Interrupted", SIGINT, true},
                                         ServeEnding{"HungUp", SIGHUP, true},
                                         ServeEnding{"InputClosed", 0, true},
                                         ServeEnding{"InputIsNoPipe", SIGTERM, false}),
                         [](const testing::TestParamInfo<ServeEnding>& info) {
                           return std::string(info.param.name);
                         });

// The ends of a served run's input: a pipe or a socket pair, the test's end not blocking.
struct ServeInput {
  UniqueFd ours;
  UniqueFd theirs;
  bool socket = false;
};

bool OpenServeInput(ServeInput& input, bool socket) {
  int fds[2];
  input.socket = socket;
  if (socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0
             : pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  input.theirs.Reset(fds[socket ? 1 : 0]);
  input.ours.Reset(fds[socket ? 0 : 1]);
  return fcntl(input.ours.Get(), F_SETFL, O_NONBLOCK) == 0;
}

// Writes all of `text` as room comes; false, having written no more, once the run's end of the
// input has gone (no SIGPIPE for the test) or no room came within 10 s.
bool SendToServe(const ServeInput& input, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    pollfd room{input.ours.Get(), POLLOUT, 0};
    if (poll(&room, 1, 10'000) != 1 || (room.revents & (POLLERR | POLLHUP)) != 0) return false;
    const ssize_t wrote =
        input.socket ? send(input.ours.Get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL)
                     : write(input.ours.Get(), text.data() + sent, text.size() - sent);
    if (wrote < 0 && errno != EAGAIN) return false;
    if (wrote > 0) sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// A simulator that dies while the line is served is said at once on standard output, before
// any later answer; the line is served until told to stop, and the serve then fails as a run does.
TEST_F(RunTest, SimulatorCrashWhileServingIsSaidAtOnceAndFailsTheServe) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, true));
  ChildOptions options = ChildOptions().Set("ASAN_OPTIONS", AsanOptionsWith("handle_segv=0"));
  options.stdinFd = input.theirs.Get();
  auto run = Run({"--serve"}, options);
  input.theirs.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string ready = run->Out();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGSEGV);
  const std::string ended =
      "{\"simulator\": \"ended\", \"status\": 139, \"message\": \"the simulator was killed by "
      "signal 11 (Segmentation fault)\"}\n";
  // With our input still open, and nothing asked.
  EXPECT_TRUE(run->WaitForOut(ended)) << run->Out();
  EXPECT_TRUE(run->Running());
  ASSERT_TRUE(SendToServe(input, "{\"request\": \"sync\"}\n"));
  const std::string synced = "{\"synced\": true, \"simulator\": \"ended\", \"dropped\": {}}\n";
  EXPECT_TRUE(run->WaitForOut(synced)) << run->Out();
  input.ours.Reset();
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Out(), ready + ended + synced);
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator was killed by signal 11 (Segmentation fault) during the "
            "run\ngatewaysim-run: the simulator's trace is empty\n");
}

// A client that read the ready line and closed its end wanted the device alone: the line is
// served all the same, and the simulator's end, which it can no longer be told, ends the serve.
TEST_F(RunTest, ServeWhoseReaderLeftAfterTheReadyLineEndsWithTheSimulator) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, false));
  PipeEnds output;
  ASSERT_TRUE(OpenPipe(output, O_CLOEXEC));
  ChildOptions options;
  options.stdinFd = input.theirs.Get();
  options.stdoutFd = output.write.Get();
  auto run = Run({"--serve"}, options);
  input.theirs.Reset();
  output.write.Reset();
  std::string ready;
  char got[256];
  for (ssize_t size; ready.find('\n') == std::string::npos &&
                     (size = read(output.read.Get(), got, sizeof got)) > 0;) {
    ready.append(got, static_cast<std::size_t>(size));
  }
  ASSERT_TRUE(ready.ends_with(", \"version\": 1}\n")) << ready << run->Err();
  output.read.Reset();
  ASSERT_TRUE(SendToServe(input, "{\"request\": \"sync\"}\n"));
  const std::string device = ready.substr(12, ready.find('"', 12) - 12);
  auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{PeerBesideUs(), device});
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGKILL);
  // With our input still open.
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_TRUE(run->Err().starts_with(
      "gatewaysim-run: the simulator was killed by signal 9 (Killed) during the run\n"
      "gatewaysim-run: the simulator's trace is in "))
      << run->Err();
  EXPECT_EQ(RemoveKeptLogs(), 1);
}

// Each line of a served run's input is a request, answered in order on its standard output;
// one that is no request is answered with what is wrong and its line's number, and serving goes
// on. A stop request ends the serve as its input's end does: nothing after it is read.
TEST_F(RunTest, ServedLineAnswersEachRequestInOrder) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "on a socket" : "on a pipe");
    ASSERT_NO_FATAL_FAILURE(AnswersEachRequestInOrder(socket));
  }
}

void RunTest::AnswersEachRequestInOrder(bool socket) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, socket));
  ChildOptions options;
  options.stdinFd = input.theirs.Get();
  auto run = Run({"--serve"}, options);
  input.theirs.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  std::string expected = run->Out();
  EXPECT_TRUE(std::regex_match(
      expected, std::regex("\\{\"device\": \"/dev/pts/[0-9]+\", \"version\": 1\\}\n")))
      << expected;
  const std::string synced = "{\"synced\": true, \"simulator\": \"running\", \"dropped\": {}}";
  struct Case {
    std::string line;  // its line end added
    std::string answer;
  };
  const auto error = [](const std::string& what, int line) {
    return "{\"error\": \"" + what + "\", \"line\": " + std::to_string(line) + "}";
  };
  const Case cases[] = {
      {"{\"request\": \"sync\"}", synced},
      {"not json", error("the line is not JSON", 2)},
      {"[1, 2]", error("the line is not a JSON object", 3)},
      {"\"sync\"", error("the line is not a JSON object", 4)},
      {"{\"req\": \"sync\"}", error("the object has no \\\"request\\\"", 5)},
      {"{\"request\": 7}", error("\\\"request\\\" is not a string", 6)},
      {"{\"request\": \"flush\"}", error("unknown request \\\"flush\\\": sync or stop", 7)},
      {"{\"request\": \"sync\"", error("the line is not JSON", 8)},
      {"{\"request\": \"sync\"} x", error("the line is not JSON", 9)},
      {"{\"request\": \"sync\xff\"}", error("the line is not UTF-8", 10)},
      {"", error("the line is not JSON", 11)},
      {std::string(70000, ' '), error("the line is longer than 64 KiB", 12)},
      {" {\"x\": [1, {\"a\": null}, -1.5e3, \"\\u00e9\\n\"], \"request\": \"sync\"}\r", synced},
      // The same names, escaped as JSON may write them.
      {"{\"\\u0072equest\": \"s\\u0079nc\"}", synced},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SendToServe(input, c.line + "\n")) << c.line.substr(0, 40);
    expected += c.answer + "\n";
    EXPECT_TRUE(run->WaitForOut(expected)) << c.line.substr(0, 40) << ": " << run->Out();
  }
  ASSERT_TRUE(SendToServe(input, "{\"request\": \"stop\"}\n{\"request\": \"sync\"}\n"));
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), expected);
  EXPECT_EQ(run->Err(), "");
  EXPECT_TRUE(NothingOfTheRunLeft());
}

// An input that ends in the middle of a line over 64 KiB ends the serve as any input's end
// does, once that line has been answered.
TEST_F(RunTest, ServeWhoseInputEndsInAnOverlongLineEnds) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, false));
  ChildOptions options;
  options.stdinFd = input.theirs.Get();
  auto run = Run({"--serve"}, options);
  input.theirs.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  ASSERT_TRUE(SendToServe(input, std::string(70000, 'x')));
  input.ours.Reset();
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_TRUE(std::regex_match(
      run->Out(), std::regex("\\{\"device\": \"/dev/pts/[0-9]+\", \"version\": 1\\}\n"
                             "\\{\"error\": \"the line is longer than 64 KiB\", \"line\": 1\\}\n")))
      << run->Out();
  EXPECT_EQ(run->Err(), "");
  EXPECT_TRUE(NothingOfTheRunLeft());
}

// The stop signals are the serve's from its very start: one that comes while the simulator is
// still starting, before the ready line, ends the serve as told (0), as one does while the line
// is served; so does one while standard output has no room for the ready line.
TEST_F(RunTest, StopSignalAtAnyMomentEndsTheServeAsTold) {
  // The run takes SIGTERM once its handler shows in /proc: before that it is not yet ours.
  const auto takesTerm = [](pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) {
        return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
      }
    }
    return false;
  };
  const std::string started = scratch / "started";
  const std::string go = MakeFifo();
  const std::string simulator =
      SimulatorScript("touch " + started + "; read x < " + go + "; exec \"$GATEWAYSIM\"");
  auto starting = Run({"--serve", "--simulator", simulator});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(started); }, 10s));
  kill(starting->Pid(), SIGTERM);
  Release(go);
  EXPECT_EQ(ExitCode(*starting), 0) << starting->Err();
  EXPECT_EQ(starting->Out(), "");
  EXPECT_EQ(starting->Err(), "");
  EXPECT_TRUE(NothingOfTheRunLeft());

  // Standard output full: the ready line waits for room, and the signal does not.
  PipeEnds output;
  ASSERT_TRUE(OpenPipe(output, O_CLOEXEC | O_NONBLOCK));
  const std::string filler(4096, 'f');
  while (write(output.write.Get(), filler.data(), filler.size()) > 0) {
  }
  ChildOptions options;
  options.stdoutFd = output.write.Get();
  auto full = Run({"--serve"}, options);
  ASSERT_TRUE(WaitUntil([&] { return takesTerm(full->Pid()); }, 10s));
  kill(full->Pid(), SIGTERM);
  EXPECT_EQ(ExitCode(*full), 0) << full->Err();
  EXPECT_EQ(full->Err(), "");
  EXPECT_TRUE(NothingOfTheRunLeft());
}

// A --link whose name is not UTF-8 could not be said in the ready line's JSON: refused, before
// anything starts.
TEST_F(RunTest, LinkThatIsNotUtf8IsRefused) {
  const std::string link = scratch / "tty\xff";
  for (const bool serve : {true, false}) {
    std::vector<std::string> arguments = {"--link", link};
    if (serve) {
      arguments.push_back("--serve");
    } else {
      arguments.insert(arguments.end(), {"--", "true"});
    }
    auto run = Run(arguments);
    EXPECT_EQ(ExitCode(*run), 125) << serve;
    EXPECT_EQ(run->Out(), "") << serve;
    EXPECT_EQ(run->Err(),
              "gatewaysim-run: the --link path is not UTF-8, which the ready line's JSON cannot "
              "carry: name it in UTF-8\n")
        << serve;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << serve;
    EXPECT_TRUE(Simulators().empty()) << serve;
  }
}

// A ready line whose reader has gone is the serve's failure, said, not a SIGPIPE that ends it
// without a word.
TEST_F(RunTest, ServeWhoseReadyLineNobodyReadsFails) {
  PipeEnds output;
  ASSERT_TRUE(OpenPipe(output, O_CLOEXEC));
  output.read.Reset();
  ChildOptions options;
  options.stdoutFd = output.write.Get();
  auto run = Run({"--serve"}, options);
  output.write.Reset();
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: cannot write the ready line: Broken pipe\n"
            "gatewaysim-run: the simulator's trace is empty\n");
}

// The run's options all work with --serve: faults with their seed, the wire log and the trace
// where asked.
TEST_F(RunTest, ServeTakesTheRunsOptions) {
  const std::string wire = scratch / "wire.log";
  const std::string log = scratch / "trace.log";
  auto run = Run({"--serve", "--wire", wire, "--log", log, "--fault", ">split=1", "--seed", "7"});
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string device = std::regex_replace(
      run->Out(), std::regex("\\{\"device\": \"(.*)\", \"version\": 1\\}\n"), "$1");
  auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{PeerBesideUs(), device});
  EXPECT_EQ(ExitCode(*peer), 0) << peer->Err();
  kill(run->Pid(), SIGTERM);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Err(), "gatewaysim-run: faults on, seed 7\n");
  // Split into single bytes on the way to the gateway, and logged as it arrived.
  std::istringstream lines(ReadFile(wire));
  std::string sent;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 11 && line.compare(10, 2, " >") == 0) sent += line.substr(12) + "|";
  }
  EXPECT_EQ(sent, " a5| 00| 00| 70| 00|");
  EXPECT_NE(ReadFile(log).find("Query heard!\n"), std::string::npos);
}

}  // namespace

namespace {

// A served line with every record on: once the host has its reply, a sync's answer comes only
// when every record holds the query and the reply, and says what each record dropped (nothing).
TEST_F(RunTest, ServedSyncWaitsForEveryRecord) {
  ServeInput input;
  ASSERT_TRUE(OpenServeInput(input, false));
  const std::string wire = scratch / "wire.log";
  const std::string capture = scratch / "line.pcapng";
  const std::string events = scratch / "events.jsonl";
  ChildOptions options;
  options.stdinFd = input.theirs.Get();
  auto run = Run({"--serve", "--wire", wire, "--pcap", capture, "--events", events}, options);
  input.theirs.Reset();
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string ready = run->Out();
  std::smatch device;
  ASSERT_TRUE(std::regex_search(ready, device, std::regex("\"device\": \"([^\"]+)\""))) << ready;
  auto host = std::make_unique<ChildProcess>(
      std::vector<std::string>{SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", device[1].str()});
  EXPECT_EQ(ExitCode(*host), 0) << host->Err();
  EXPECT_EQ(host->Out(), kHostSaysFirstReply);
  ASSERT_TRUE(SendToServe(input, "{\"request\": \"sync\"}\n"));
  const std::string synced =
      "{\"synced\": true, \"simulator\": \"running\", \"dropped\": {\"wire\": {\"bytes\": 0, "
      "\"units\": 0}, \"pcap\": {\"bytes\": 0, \"units\": 0}, \"events\": {\"bytes\": 0, "
      "\"units\": 0}}}\n";
  ASSERT_TRUE(run->WaitForOut(ready + synced)) << run->Out();
  // Read at once, with the serve still running: nothing is waited for.
  const std::string recorded = ReadFile(events);
  EXPECT_NE(recorded.find("\"kind\":\"query\",\"dir\":\">\",\"at\":0,"), std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("\"kind\":\"data\",\"dir\":\"<\",\"at\":1,"), std::string::npos)
      << recorded;
  EXPECT_NE(ReadFile(wire).find(" = < data packet from 0x0000: mote 41,"), std::string::npos);
  const std::string frames = ReadFile(capture);
  EXPECT_NE(frames.find(std::string("\xa5\0\0\x70\0", 5)), std::string::npos);
  input.ours.Reset();
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
}

}  // namespace
