// gatewaysim-run's outputs (--log, --wire, --pcap, --events): where they may go, what is refused
// before anything starts (another user's names in a folder open to all, one file for two, what
// cannot be written, standard output under --serve), and a failed write said.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "plumbing/unique_fd.h"
#include "tests/expected_trace.h"
#include "tests/pty_pair.h"
#include "tests/run_harness.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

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

// A descriptor the caller gave is written through a copy, whichever option names it.
TEST_F(RunTest, DescriptorTheCallerGaveIsWritten) {
  const std::string file = scratch / "given.log";
  auto run = RunAs({"sh", "-c", "exec 5> \"$0\"; exec \"$@\"", file, GATEWAYSIM_RUN_EXE, "--log",
                    "/dev/fd/5", "--", SYSTEM_PYTHON, EXAMPLES_DIR "/host.py", "{}"});
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Err(), "");
  EXPECT_EQ(ReadFile(file), ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply));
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

}  // namespace
