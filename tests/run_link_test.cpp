// --link: the name of the host's end for the run only, made, re-pointed and removed in the folder
// it was made in (a shared folder's other users' names neither followed nor in the way), gone
// before the line it names, and removed even when its cleanup process is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plumbing/unique_fd.h"
#include "tests/process_scan.h"
#include "tests/run_harness.h"
#include "tests/wait_until.h"

namespace {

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

// The link's cleanup process killed by another (the OOM killer, a clean-up script) while the
// command runs: the run goes on, says so, ends with the command's status, and removes the link
// itself.
TEST_F(RunTest, RunOutlivesItsLinksCleanupProcess) {
  const std::string link = scratch / "ttyHOST";
  const std::string fifo = MakeFifo();
  auto run = Run({"--link", link, "--", "sh", "-c", "echo up; read x < " + fifo});
  // Once the command runs, the cleanup process is the run's one process of its own name left.
  ASSERT_TRUE(run->WaitForOut("up\n")) << run->Err();
  std::vector<pid_t> cleanups;
  for (const pid_t pid : AliveWithMarker(Tag())) {
    if (pid != run->Pid() && ProcessName(pid) == "gatewaysim-run") cleanups.push_back(pid);
  }
  ASSERT_EQ(cleanups.size(), 1u);
  ASSERT_EQ(kill(cleanups[0], SIGKILL), 0);
  Release(fifo);
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "up\n");
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the link's cleanup process ended during the run; the run went on "
            "without it\n");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// The cleanup process killed during the run's start-up, before the link is made: the same as later.
// The run makes the link itself, goes on, ends with the command's status and removes the link.
TEST_F(RunTest, RunOutlivesItsLinksCleanupProcessLostAtStartUp) {
  const std::string link = scratch / "ttyHOST";
  auto run = Run({"--link", link, "--", "sh", "-c",
                  "test \"$(readlink \"$0\")\" = \"$1\" && echo linked", link, "{}"},
                 ChildOptions()
                     .Set("LD_PRELOAD", KILL_CLEANUP_SHIM)
                     .Set("ASAN_OPTIONS", AsanOptionsWith("verify_asan_link_order=0")));
  EXPECT_EQ(ExitCode(*run), 0) << run->Err();
  EXPECT_EQ(run->Out(), "linked\n");
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the link's cleanup process ended during the run; the run went on "
            "without it\n");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

}  // namespace
