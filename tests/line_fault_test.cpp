// What gatewaysim does when the line misbehaves: the other end hanging up and coming back, mid-
// packet or between packets, and bytes that arrive while it pauses after a reply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "serial/serial.h"
#include "tests/expected_trace.h"
#include "tests/launch.h"
#include "tests/unprivileged.h"
#include "tests/wait_until.h"

namespace {

// Long enough for the program to look for its line five times over: what it has not done by
// then, it is not going to do.
constexpr auto kFiveLooks = 500ms;

// Whether some program holds `device` (the simulator's advisory lock).
bool Held(const std::string& device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

// Whether the process holds a pseudo-terminal master open (/dev/ptmx, /dev/pts/ptmx).
bool HoldsAMaster(pid_t pid) {
  std::error_code error;
  for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error);
       !error && fd != std::filesystem::directory_iterator(); fd.increment(error)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(fd->path(), ignored);
    if (target == "/dev/ptmx" || target == "/dev/pts/ptmx") return true;
  }
  return false;
}

// When a link was made, as the line's life reads it: its birth time where the filesystem keeps
// one, else its last change.
std::int64_t LinkMade(const std::string& link) {
  struct statx born {};
  if (statx(AT_FDCWD, link.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &born) != 0) {
    return 0;
  }
  const statx_timestamp at = (born.stx_mask & STATX_BTIME) != 0 ? born.stx_btime : born.stx_ctime;
  return at.tv_sec * 1000000000LL + at.tv_nsec;
}

// When a pseudo-terminal made now is stamped as made (devpts' clock is coarse).
std::int64_t PseudoTerminalMadeNow() {
  PtyPair probe;
  struct stat node {};
  if (stat(probe.SlavePath().c_str(), &node) != 0) return 0;
  return node.st_ctim.tv_sec * 1000000000LL + node.st_ctim.tv_nsec;
}

class LineFaultTest : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& device) {
    return StartConfigured(pty, device);
  }

  // Wake-ups of the process over `span`.
  static long long WakeUpsOver(ChildProcess& process, std::chrono::milliseconds span) {
    const long long before = WakeUps(process.Pid());
    std::this_thread::sleep_for(span);
    return WakeUps(process.Pid()) - before;
  }

  // CPU seconds the process uses over `span`.
  static double CpuOver(ChildProcess& process, std::chrono::milliseconds span) {
    const double before = CpuSeconds(process.Pid());
    std::this_thread::sleep_for(span);
    return CpuSeconds(process.Pid()) - before;
  }

  PtyPair pty;
};

// Every case reaches the line through a link, as a user's socat link= or udev name does, so
// that the line can come back under the same name on a fresh pseudo-terminal.
class HangUpTest : public LineFaultTest {
 protected:
  // Hangs the line up once the program has taken every byte sent. The name points nowhere
  // meanwhile: the old pseudo-terminal's number may go to another test's pair at once.
  void HangUp() {
    ASSERT_TRUE(pty.WaitForPending(0));
    dir.Link("ttyGW", dir / "no-line");
    pty.CloseMaster();
  }

  // Brings the line back under the same name, on a pseudo-terminal nobody has set up, and waits
  // until the program has opened it and set it up itself.
  void ComeBack() {
    dir.Link("ttyGW", fresh.SlavePath());
    ASSERT_TRUE(fresh.WaitForSettings(LineConfigured, 10s));
  }

  ScratchDir dir;
  std::string link = dir.Link("ttyGW", pty.SlavePath());
  PtyPair fresh{PtyPair::Mode::Cooked};
};

TEST_F(HangUpTest, LineAwayIsSilentAndCostsNoCpu) {
  auto sim = Start(link);
  pty.Send({0xA5, 0x01, 0x02, 0x00, 0x02, 0x29, 0x00});
  const std::string read = ReaderTrace(0x0201, 0x00, 2);
  ASSERT_TRUE(sim->WaitForOut(read));
  HangUp();
  EXPECT_LT(CpuOver(*sim, 2s), 0.1);
  sim->WaitForOutSize(read.size() + 1, 100ms);
  EXPECT_EQ(sim->Out(), read);
  EXPECT_EQ(sim->Err(), "");
  EXPECT_TRUE(sim->Running());
}

// The new line starts cooked and echoing: only a program that set it raw again answers with
// exactly the reply's bytes.
TEST_F(HangUpTest, LineThatComesBackIsSetUpAgainAndAnswered) {
  auto sim = Start(link);
  HangUp();
  ComeBack();
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_EQ(fresh.ReceiveUntilQuiet(100ms), Bytes{});
  const std::string expected = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

TEST_F(HangUpTest, PacketCutOffIsCompletedByTheNewLine) {
  auto sim = Start(link);
  pty.Send({0xA5, 0x34});
  ASSERT_TRUE(sim->WaitForOut("Reading header (4 bytes)...\n"));
  HangUp();
  ComeBack();
  fresh.Send({0x12, 0x70, 0x00});
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  const std::string expected = ReaderTrace(0x1234, 0x70, 0) + ReplyTrace(kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

// A pseudo-terminal named by its number is gone for good once it hangs up: the number goes to
// the next pair made, as likely as not someone's terminal window, which is not ours to take.
TEST_F(LineFaultTest, PseudoTerminalNamedByNumberIsNotTakenAgain) {
  auto line = std::make_unique<PtyPair>();
  const std::string name = line->SlavePath();
  auto sim = StartConfigured(*line, name);
  line.reset();
  std::vector<std::unique_ptr<PtyPair>> others;
  MakePairsUntilTheNumberReturns(name, PtyPair::Mode::Raw, others);
  if (others.back()->SlavePath() != name) {
    GTEST_SKIP() << "the kernel did not hand out " << name << " again";
  }
  EXPECT_FALSE(WaitUntil([&] { return LineConfigured(others.back()->Settings()) || Held(name); },
                         kFiveLooks));
  CSerial other;
  EXPECT_EQ(other.Open(name.c_str()), 0);
  EXPECT_EQ(sim->Err(), "");
  EXPECT_TRUE(sim->Running());
}

// A link left as it was (socat killed) to a number that has since gone to someone's new
// terminal is the line still away, even once the link is touched: a touch is no link made anew.
TEST_F(LineFaultTest, TouchedLinkToAReusedNumberIsNotTakenAgain) {
  ScratchDir dir;
  auto line = std::make_unique<PtyPair>();
  const std::string number = line->SlavePath();
  const std::string link = dir.Link("ttyGW", number);
  auto sim = StartConfigured(*line, link);
  line.reset();
  std::vector<std::unique_ptr<PtyPair>> others;
  MakePairsUntilTheNumberReturns(number, PtyPair::Mode::Cooked, others);
  if (others.back()->SlavePath() != number) {
    GTEST_SKIP() << "the kernel did not hand out " << number << " again";
  }
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), now, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_FALSE(WaitUntil([&] { return LineConfigured(others.back()->Settings()) || Held(number); },
                         kFiveLooks));
  EXPECT_EQ(sim->Err(), "");
  EXPECT_TRUE(sim->Running());
}

TEST_F(HangUpTest, LineThatComesBackHeldByAnotherIsWaitedFor) {
  auto sim = Start(link);
  HangUp();
  // Someone else holds the new line: the program keeps looking, quietly, until it is free.
  CSerial other;
  ASSERT_EQ(other.Open(fresh.SlavePath().c_str()), 0);
  dir.Link("ttyGW", fresh.SlavePath());
  EXPECT_LT(CpuOver(*sim, 500ms), 0.1);
  EXPECT_FALSE(LineConfigured(fresh.Settings()));
  other.Close();
  ASSERT_TRUE(fresh.WaitForSettings(LineConfigured, 10s));
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_EQ(sim->Err(), "");
}

// Anyone may change a line's settings: `stty -F /dev/pts/N min 0` from another shell makes the
// program's reads return nothing. That is no hang-up: the line is set up again and read on.
TEST_F(LineFaultTest, ReadTimerSetBehindItsBackIsNoHangUp) {
  auto sim = Start(pty.SlavePath());
  const int stty = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(stty, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(stty, &settings), 0);
  settings.c_cc[VMIN] = 0;
  ASSERT_EQ(tcsetattr(stty, TCSANOW, &settings), 0);
  close(stty);
  pty.Send({0x00});
  ASSERT_TRUE(sim->WaitForOut(kCorruptLine));
  ASSERT_TRUE(pty.WaitForSettings([](const termios& now) { return now.c_cc[VMIN] == 1; }));
  pty.Send(kQuery);
  EXPECT_EQ(pty.Receive(20), kFirstReply);
  const std::string expected = kCorruptLine + ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

// A quiet line costs nothing: the program waits on the line itself, and on nothing else.
TEST_F(LineFaultTest, QuietLineNeverWakesTheProgram) {
  // Not after a reply: the pause that follows one keeps the program busy, not asleep.
  auto sim = Start(pty.SlavePath());
  // Once its start-up is over.
  EXPECT_TRUE(WaitUntil([&] { return WakeUpsOver(*sim, 200ms) == 0; }, 5s, 0ms));
  EXPECT_EQ(WakeUpsOver(*sim, 1s), 0);
  EXPECT_TRUE(sim->Running());
}

// A line away (socat killed, its link left to the freed number) is looked for once each
// interval (100 ms), however many terminals are opened elsewhere meanwhile: devpts, where
// they come and go, is not watched, since nothing made there brings the line back.
TEST_F(HangUpTest, LineAwayWakesAtMostEachIntervalWhilePseudoTerminalsComeAndGo) {
  auto sim = Start(link);
  ASSERT_TRUE(pty.WaitForPending(0));
  pty.CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !Held(pty.SlavePath()); }, 5s));
  PtyChurn churn(200);
  WakeUpsOver(*sim, 200ms);
  const long long before = churn.Made();
  const long long wakeUps = WakeUpsOver(*sim, 1s);
  EXPECT_GE(churn.Made() - before, 100);
  EXPECT_LE(wakeUps, 12);
  EXPECT_TRUE(sim->Running());
}

// `COM2=/dev/ptmx`, a slip for a pair's name, would open a new master whose other end nobody
// knows and wait there for ever: refused as a device that is no serial line.
TEST_F(LineFaultTest, PseudoTerminalMasterIsRefusedAtStartUp) {
  auto sim = LaunchGatewaySim("/dev/ptmx");
  ASSERT_TRUE(sim->WaitForErrLines(4)) << sim->Err();
  EXPECT_EQ(sim->Err(), ErrorLines({ENOTTY, EBADF, EBADF, EBADF}));
  EXPECT_FALSE(HoldsAMaster(sim->Pid()));
  EXPECT_TRUE(sim->Running());
}

TEST_F(HangUpTest, LinkThatComesBackToAPseudoTerminalMasterIsNotTaken) {
  auto sim = Start(link);
  HangUp();
  dir.Link("ttyGW", "/dev/ptmx");
  EXPECT_FALSE(WaitUntil([&] { return HoldsAMaster(sim->Pid()); }, kFiveLooks));
  ComeBack();
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_EQ(sim->Err(), "");
}

// socat killed while the program was away, started again (a link made anew, to a new pair)
// and killed again before the program took it: the link made anew is stale, and leads to a
// freed number. A terminal that another program opens later under that number is newer than
// the link, and is never taken; socat started once more is.
TEST_F(HangUpTest, StaleLinkMadeAnewNeverBringsTheLineBackOntoALaterTerminal) {
  auto sim = Start(link);
  HangUp();
  auto second = std::make_unique<PtyPair>();
  const std::string number = second->SlavePath();
  // Held by someone for a while, so that the program cannot take it before socat goes again.
  CSerial holder;
  ASSERT_EQ(holder.Open(number.c_str()), 0);
  dir.Link("ttyGW", number);
  second.reset();
  const std::int64_t linked = LinkMade(link);
  ASSERT_TRUE(WaitUntil([&] { return PseudoTerminalMadeNow() > linked; }, 5s));
  holder.Close();
  std::vector<std::unique_ptr<PtyPair>> others;
  MakePairsUntilTheNumberReturns(number, PtyPair::Mode::Cooked, others);
  if (others.back()->SlavePath() != number) {
    GTEST_SKIP() << "the kernel did not hand out " << number << " again";
  }
  EXPECT_FALSE(WaitUntil([&] { return LineConfigured(others.back()->Settings()) || Held(number); },
                         kFiveLooks));
  ComeBack();
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_FALSE(LineConfigured(others.back()->Settings()));
  EXPECT_EQ(sim->Err(), "");
}

// The link names its terminal through a link to a folder (`ttyGW -> pts/N`, `pts -> /dev/pts`).
// The line hangs up, a later terminal of the same user takes its number, and the folder's link
// is made anew: newer than that terminal, but it names no terminal. The link that does is
// older than the terminal, which is never taken; the line brought back under the name is.
TEST_F(HangUpTest, LaterTerminalIsNotTakenWhenAFolderLinkOnTheWayIsMadeAnew) {
  auto line = std::make_unique<PtyPair>();
  const std::string number = line->SlavePath();
  dir.Link("pts", "/dev/pts");
  dir.Link("ttyGW", "pts/" + std::filesystem::path(number).filename().string());
  const std::int64_t linked = LinkMade(link);
  ASSERT_TRUE(WaitUntil([&] { return PseudoTerminalMadeNow() > linked; }, 5s));
  auto sim = StartConfigured(*line, link);
  // Gone whole, so that its number is free for the next pair made.
  line.reset();
  std::vector<std::unique_ptr<PtyPair>> others;
  MakePairsUntilTheNumberReturns(number, PtyPair::Mode::Cooked, others);
  if (others.back()->SlavePath() != number) {
    GTEST_SKIP() << "the kernel did not hand out " << number << " again";
  }
  dir.Link("pts", "/dev/pts");
  EXPECT_FALSE(WaitUntil([&] { return LineConfigured(others.back()->Settings()) || Held(number); },
                         kFiveLooks));
  ComeBack();
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_FALSE(LineConfigured(others.back()->Settings()));
  EXPECT_EQ(sim->Err(), "");
}

// The line comes back as a port that will not take hardware handshaking (an administrator has
// locked it off): as at start-up, one error line for that step, and the line is used.
TEST_F(HangUpTest, LineThatComesBackRefusingASettingIsReportedOnceAndUsed) {
  if (!fresh.LockHandshakingOff()) {
    GTEST_SKIP() << "locking a terminal's settings needs CAP_SYS_ADMIN";
  }
  auto sim = Start(link);
  HangUp();
  dir.Link("ttyGW", fresh.SlavePath());
  ASSERT_TRUE(sim->WaitForErrLines(1)) << sim->Err();
  fresh.Send(kQuery);
  EXPECT_EQ(fresh.Receive(20), kFirstReply);
  EXPECT_TRUE(sim->WaitForOut(ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply)));
  // Taken once, not let go and taken again and again.
  EXPECT_FALSE(sim->WaitForErrLines(2, kFiveLooks));
  EXPECT_EQ(sim->Err(), "Win32 Error Code: 22\n");
}

// The line's link lies in a folder anyone may write to, as /tmp is. When socat ends and takes
// its link away, another user puts a link of their own there, to their terminal. The program
// never takes it, even where it could open it (as root, or a terminal left open to all); the
// line's own user's socat, started again, is taken.
struct LineOwner {
  const char* name;
  bool unprivileged;  // the program and its line are nobody's, else root's
};

void PrintTo(const LineOwner& owner, std::ostream* out) {
  *out << owner.name;
}

class SharedFolderTest : public testing::TestWithParam<LineOwner> {};

TEST_P(SharedFolderTest, SomeoneElsesLinkIsNeverTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links and terminals of other users";
  constexpr uid_t kSomeoneElse = 1;  // daemon: any user that is not the program's
  const uid_t user = GetParam().unprivileged ? 65534 : 0;
  ScratchDir dir;
  chmod(dir.Path().c_str(), 01777);
  // A link of `owner`'s, put in place in one step, as socat's link= puts its own.
  const auto linkAs = [&dir](const std::string& target, uid_t owner) {
    const std::string made = dir / "made";
    EXPECT_EQ(symlink(target.c_str(), made.c_str()), 0);
    EXPECT_EQ(lchown(made.c_str(), owner, owner), 0);
    EXPECT_EQ(rename(made.c_str(), (dir / "ttyGW").c_str()), 0);
    return dir / "ttyGW";
  };
  const auto terminalOf = [](PtyPair& pair, uid_t owner) {
    EXPECT_EQ(chown(pair.SlavePath().c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(pair.SlavePath().c_str(), 0666), 0);
  };
  PtyPair line;
  terminalOf(line, user);
  const std::string name = linkAs(line.SlavePath(), user);
  const std::string simulator = dir.CopyOfProgram(GATEWAYSIM_EXE);
  const std::vector<std::string> argv{simulator};
  ChildProcess sim(GetParam().unprivileged ? AsUnprivileged(argv) : argv,
                   ChildOptions().Set("COM2", name));
  ASSERT_TRUE(line.WaitForSettings(LineConfigured, 30s)) << sim.Err();

  unlink(name.c_str());
  line.CloseMaster();
  PtyPair victim{PtyPair::Mode::Cooked};
  terminalOf(victim, kSomeoneElse);
  linkAs(victim.SlavePath(), kSomeoneElse);
  EXPECT_FALSE(WaitUntil(
      [&] { return LineConfigured(victim.Settings()) || Held(victim.SlavePath()); }, kFiveLooks));
  // The user's own link, to someone else's terminal, is no better.
  linkAs(victim.SlavePath(), user);
  EXPECT_FALSE(WaitUntil(
      [&] { return LineConfigured(victim.Settings()) || Held(victim.SlavePath()); }, kFiveLooks));

  // The line's own user again, and a fresh terminal of theirs.
  PtyPair back{PtyPair::Mode::Cooked};
  terminalOf(back, user);
  linkAs(back.SlavePath(), user);
  ASSERT_TRUE(back.WaitForSettings(LineConfigured, 10s)) << sim.Err();
  back.Send(kQuery);
  EXPECT_EQ(back.Receive(20), kFirstReply);
  EXPECT_FALSE(LineConfigured(victim.Settings()));
  EXPECT_EQ(sim.Err(), "");
}

// The name's folder on the way is someone else's to replace, in a folder anyone may write to:
// once the user's own folder is gone, another user puts a link to another folder there, where
// a live line of the user's own waits. It is never followed: a link to a folder is part of
// what the name stands for as much as the link at the end.
TEST_P(SharedFolderTest, SomeoneElsesFolderOnTheWayIsNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links and terminals of other users";
  constexpr uid_t kSomeoneElse = 1;
  const uid_t user = GetParam().unprivileged ? 65534 : 0;
  ScratchDir shared;
  chmod(shared.Path().c_str(), 01777);
  ScratchDir elsewhere;
  ASSERT_EQ(chown(elsewhere.Path().c_str(), user, user), 0);
  const auto terminalOf = [](PtyPair& pair, uid_t owner) {
    EXPECT_EQ(chown(pair.SlavePath().c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(pair.SlavePath().c_str(), 0666), 0);
  };
  const auto linkAs = [](const std::string& target, const std::string& link, uid_t owner) {
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(lchown(link.c_str(), owner, owner), 0);
  };
  const std::string folder = shared / "sub";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), user, user), 0);
  PtyPair line;
  terminalOf(line, user);
  linkAs(line.SlavePath(), folder + "/ttyGW", user);
  PtyPair other;
  terminalOf(other, user);
  linkAs(other.SlavePath(), elsewhere / "ttyGW", user);
  const std::string simulator = shared.CopyOfProgram(GATEWAYSIM_EXE);
  const std::vector<std::string> argv{simulator};
  ChildProcess sim(GetParam().unprivileged ? AsUnprivileged(argv) : argv,
                   ChildOptions().Set("COM2", folder + "/ttyGW"));
  ASSERT_TRUE(line.WaitForSettings(LineConfigured, 30s)) << sim.Err();

  ASSERT_EQ(unlink((folder + "/ttyGW").c_str()), 0);
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  line.CloseMaster();
  linkAs(elsewhere.Path(), folder, kSomeoneElse);
  EXPECT_FALSE(WaitUntil(
      [&] { return LineConfigured(other.Settings()) || Held(other.SlavePath()); }, kFiveLooks));
  EXPECT_EQ(sim.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Owners, SharedFolderTest,
                         testing::Values(LineOwner{"Root", false}, LineOwner{"Nobody", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Someone makes the line cooked while the program pauses after a reply (`stty -F ... -raw
// icanon echo`): the next query is answered all the same, once the pause is over. The change
// may come before the program's own re-arm after the reply (then the line is raw again at once)
// or after it (then at its next look): either way the answer waits for the pause's end.
TEST_F(LineFaultTest, SlowLineMadeCookedDuringThePauseIsSetUpAgain) {
  auto sim = Start(pty.SlavePath());
  pty.Send(kQuery);
  ASSERT_EQ(pty.Receive(20), kFirstReply);
  const int stty = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(stty, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(stty, &settings), 0);
  settings.c_lflag |= ICANON | ECHO | ISIG;
  settings.c_iflag |= ICRNL | ISTRIP;
  ASSERT_EQ(tcsetattr(stty, TCSANOW, &settings), 0);
  close(stty);
  ASSERT_TRUE(pty.WaitForSettings(LineConfigured, 30s));
  pty.Send(kQuery);
  // On a loaded machine the change may come before the program re-arms blocking reads, which
  // gives the settings back before the pause: the query then waits out the pause.
  EXPECT_EQ(pty.Receive(20, 30s), kSecondReply);
  const std::string expected = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply) +
                               ReaderTrace(0, 0x70, 0) + ReplyTrace(kSecondReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

TEST_F(LineFaultTest, SlowBytesSentDuringThePauseAreReadAfterItInOrder) {
  auto sim = Start(pty.SlavePath());
  pty.Send(kQuery);
  ASSERT_EQ(pty.Receive(20), kFirstReply);
  const auto replied = std::chrono::steady_clock::now();
  const std::string first = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply);
  ASSERT_TRUE(sim->WaitForOut(first));

  pty.Send(Joined({{0xA5, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02},  // a data packet
                   {0x5A},                                      // noise
                   {0xA5, 0x07, 0x00, 0x41, 0x03, 0x70, 0xA5, 0x00},
                   kQuery}));
  const std::string after = ReaderTrace(0, 0x00, 2) + kCorruptLine + ReaderTrace(0x0007, 0x41, 3) +
                            ReaderTrace(0, 0x70, 0) + ReplyTrace(kSecondReply);
  EXPECT_EQ(pty.Receive(20, 30s), kSecondReply);
  EXPECT_GE(std::chrono::steady_clock::now() - replied, 14900ms);
  ASSERT_TRUE(sim->WaitForOut(first + after));
  EXPECT_EQ(sim->Out(), first + after);
}

// `stty -F LINE ixon` while the program pauses after a reply, then an XOFF from the host (0x13
// is data to it) and the next query: the kernel would hold the reply for ever. The line is
// given its settings back before the query is read, and the reply goes out.
TEST_F(LineFaultTest, SlowXoffAfterIxonSetDuringThePauseHoldsNoReply) {
  auto sim = Start(pty.SlavePath());
  pty.Send(kQuery);
  ASSERT_EQ(pty.Receive(20), kFirstReply);
  pty.ChangeSettings([](termios& settings) { settings.c_iflag |= IXON; });
  pty.Send({0x13});
  pty.Send(kQuery);
  // The XOFF stops the line's output as it arrives, and is no byte to read. On a loaded machine
  // the change may come before the program re-arms blocking reads, which gives the settings back
  // before the pause: the XOFF is then a byte like any other.
  const int query = static_cast<int>(kQuery.size());
  ASSERT_TRUE(WaitUntil([&] { return pty.PendingForSlave() >= query; }, 5s));
  const bool stopped = pty.PendingForSlave() == query;
  EXPECT_EQ(pty.Receive(20, 30s), kSecondReply);
  const std::string expected = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply) +
                               (stopped ? "" : kCorruptLine) + ReaderTrace(0, 0x70, 0) +
                               ReplyTrace(kSecondReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

// `stty -F LINE icanon echo` while a query waits unread (the program pauses after a reply): a
// canonical read would drop the query's final 0x00, its length, and take the next query's
// start byte for it. The line is made raw before the query is read, and it is answered.
TEST_F(LineFaultTest, SlowQueryWaitingUnreadWhenTheLineIsMadeCanonicalIsAnswered) {
  auto sim = Start(pty.SlavePath());
  pty.Send(kQuery);
  ASSERT_EQ(pty.Receive(20), kFirstReply);
  pty.Send(kQuery);
  ASSERT_TRUE(pty.WaitForPending(static_cast<int>(kQuery.size())));
  pty.ChangeSettings([](termios& settings) { settings.c_lflag |= ICANON | ECHO; });
  EXPECT_EQ(pty.Receive(20, 30s), kSecondReply);
  EXPECT_EQ(pty.ReceiveUntilQuiet(100ms), Bytes{});
  const std::string expected = ReaderTrace(0, 0x70, 0) + ReplyTrace(kFirstReply) +
                               ReaderTrace(0, 0x70, 0) + ReplyTrace(kSecondReply);
  EXPECT_TRUE(sim->WaitForOut(expected));
  EXPECT_EQ(sim->Out(), expected);
  EXPECT_EQ(sim->Err(), "");
}

}  // namespace
