// The line's life as a policy, the same on Linux and on Windows: the reconnect decision on each
// snapshot, and the wait for a line that hung up, driven through made-up operations.
#include "serial/line_life.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

constexpr std::uint32_t kUser = 1000;
constexpr std::uint32_t kOther = 1001;

// A line behind one link (socat's link=), as it was taken.
DeviceSnapshot Taken() {
  DeviceSnapshot seen;
  seen.present = true;
  seen.reusedNumber = true;
  seen.links = {NodeMark{11, 500, kUser}};
  seen.device = 136 << 8 | 3;
  seen.node = NodeMark{6, 500, kUser};
  return seen;
}

// Another pair that has since been given the lost one's number: someone's new terminal. Its
// node is the lost one's in every field a probe shows.
DeviceSnapshot NextPairOfTheNumber() {
  return Taken();
}

// The lost pair itself, still there: its line was hung up from its own side.
DeviceSnapshot LostPairStillThere() {
  DeviceSnapshot seen = Taken();
  seen.lostDeviceStillThere = true;
  return seen;
}

struct SnapshotCase {
  const char* what;
  DeviceSnapshot now;
  ReconnectDecision decision;
};

std::vector<SnapshotCase> SnapshotCases() {
  DeviceSnapshot gone;
  DeviceSnapshot remade = NextPairOfTheNumber();
  remade.links[0] = {12, 900, kUser};
  DeviceSnapshot reusedInode = NextPairOfTheNumber();
  reusedInode.links[0].made = 900;
  DeviceSnapshot seenMade = NextPairOfTheNumber();
  seenMade.madeAnew = true;
  DeviceSnapshot newNumber = Taken();
  newNumber.device += 1;
  DeviceSnapshot longer = NextPairOfTheNumber();
  longer.links.push_back({13, 900, kUser});
  DeviceSnapshot othersLink = Taken();
  othersLink.links[0] = {12, 900, kOther};
  DeviceSnapshot othersTerminal = remade;
  othersTerminal.device = 136 << 8 | 0;
  othersTerminal.node = {3, 900, kOther};
  DeviceSnapshot othersFolder = Taken();
  othersFolder.links.insert(othersFolder.links.begin(), {13, 900, kOther});
  DeviceSnapshot adapter = Taken();
  adapter.reusedNumber = false;
  DeviceSnapshot laterTerminal = remade;
  laterTerminal.node.made = remade.links[0].made + 1;
  DeviceSnapshot sameTick = remade;
  sameTick.node.made = remade.links[0].made;
  // The link that names the terminal, then a link to its folder made anew after the terminal.
  DeviceSnapshot throughFolder = laterTerminal;
  throughFolder.links.push_back({13, laterTerminal.node.made + 1, kUser});
  throughFolder.linksPastNamer = 1;
  DeviceSnapshot namedByTheName = throughFolder;
  namedByTheName.linksPastNamer = 2;
  DeviceSnapshot laterAdapter = adapter;
  laterAdapter.links[0] = {12, 900, kUser};
  laterAdapter.node.made = 901;
  return {
      {"nothing under the name", gone, ReconnectDecision::Missing},
      {"another pair under the number, behind the link as it was left", NextPairOfTheNumber(),
       ReconnectDecision::StalePty},
      {"the very pair that was lost, still there (hung up by vhangup)", LostPairStillThere(),
       ReconnectDecision::SameDevice},
      {"a new link to the same number (socat started again)", remade,
       ReconnectDecision::SameDevice},
      {"a new link to a terminal made after it (socat started and killed again)", laterTerminal,
       ReconnectDecision::StalePty},
      {"a new link to a terminal made in the same clock tick", sameTick,
       ReconnectDecision::SameDevice},
      {"a terminal made after the link naming it, through a folder link made anew after it",
       throughFolder, ReconnectDecision::StalePty},
      {"a terminal the name itself names, through folder links made anew", namedByTheName,
       ReconnectDecision::SameDevice},
      {"a new link to an adapter's device made after it", laterAdapter,
       ReconnectDecision::SameDevice},
      {"a new link with its predecessor's freed inode", reusedInode, ReconnectDecision::SameDevice},
      {"a link seen made anew with the old one's inode and time (a coarse filesystem)", seenMade,
       ReconnectDecision::SameDevice},
      {"the same link to a new number", newNumber, ReconnectDecision::SameDevice},
      {"a chain of another length, every link the user's", longer, ReconnectDecision::SameDevice},
      {"someone else's link", othersLink, ReconnectDecision::WrongOwner},
      {"the user's link to someone else's terminal", othersTerminal, ReconnectDecision::WrongOwner},
      {"someone else's link put on the way (a folder re-pointed)", othersFolder,
       ReconnectDecision::WrongOwner},
      {"a device whose number stays its own (a USB adapter plugged back in)", adapter,
       ReconnectDecision::SameDevice},
  };
}

TEST(DecideReconnect, TakesBackOnlyWhatPlausiblyIsTheSameLine) {
  for (const SnapshotCase& c : SnapshotCases()) {
    DeviceSnapshot lost = Taken();
    if (c.now.present) lost.reusedNumber = c.now.reusedNumber;
    EXPECT_EQ(DecideReconnect(lost, c.now), c.decision) << c.what;
  }
}

TEST(DecideReconnect, ALinkToALinkComesBackWhenAnyLinkOnTheWayIsMadeAnew) {
  DeviceSnapshot lost = Taken();
  lost.links.push_back({21, 900, kUser});
  const DeviceSnapshot nextPair = lost;
  EXPECT_EQ(DecideReconnect(lost, nextPair), ReconnectDecision::StalePty);
  for (std::size_t remade = 0; remade < lost.links.size(); ++remade) {
    DeviceSnapshot now = nextPair;
    now.links[remade].inode += 100;
    EXPECT_EQ(DecideReconnect(lost, now), ReconnectDecision::SameDevice) << "link " << remade;
  }
}

// Made-up operations: what each probe shows, what each open answers, what reapplying refuses.
struct FakeLine {
  std::deque<DeviceSnapshot> probes;
  std::deque<std::int32_t> opens;
  std::vector<std::int32_t> refused;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<DeviceSnapshot> taken;
  int reapplies = 0;

  ReconnectOps Ops() {
    return {
        .probe =
            [this] {
              // The last probe stands for as long as nothing else is scripted.
              DeviceSnapshot seen = probes.front();
              if (probes.size() > 1) probes.pop_front();
              return seen;
            },
        .open =
            [this](const DeviceSnapshot& seen) {
              taken.push_back(seen);
              const std::int32_t code = opens.empty() ? 0 : opens.front();
              if (!opens.empty()) opens.pop_front();
              return code;
            },
        .reapply =
            [this] {
              ++reapplies;
              return refused;
            },
        .waitForChange = [this](std::chrono::milliseconds interval) { waits.push_back(interval); },
    };
  }
};

std::vector<std::int32_t> reported;
void Report(std::int32_t code) {
  reported.push_back(code);
}

class WaitForLineTest : public testing::Test {
 protected:
  void SetUp() override {
    reported.clear();
    life.name = "/tmp/ttyGW";
    life.taken = Taken();
    life.reopenInterval = std::chrono::milliseconds(7);
    life.reportRefusal = Report;
  }

  LineLife life;
  FakeLine line;
};

TEST_F(WaitForLineTest, LooksAtEachIntervalAndTakesOnlyTheLineBack) {
  DeviceSnapshot back = NextPairOfTheNumber();
  back.links[0] = {14, 900, kUser};
  DeviceSnapshot stranger = Taken();
  stranger.links[0] = {12, 900, kOther};
  line.probes = {DeviceSnapshot{}, NextPairOfTheNumber(), stranger, back};
  WaitForLine(life, line.Ops());
  ASSERT_EQ(line.taken.size(), 1u);
  EXPECT_EQ(line.taken[0].links, back.links);
  // Four probes for the line, then one more once it was taken.
  EXPECT_EQ(line.waits, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(7)));
  EXPECT_EQ(line.reapplies, 1);
  EXPECT_EQ(life.taken.links, back.links);
  EXPECT_EQ(reported, std::vector<std::int32_t>{});
}

TEST_F(WaitForLineTest, ALineThatCannotBeTakenYetIsTriedAgain) {
  DeviceSnapshot back = Taken();
  back.device += 1;
  line.probes = {back};
  line.opens = {16, 16, 0};
  WaitForLine(life, line.Ops());
  EXPECT_EQ(line.taken.size(), 3u);
  EXPECT_EQ(line.waits.size(), 3u);
  EXPECT_EQ(line.reapplies, 1);
}

// As at start-up: each step the line refuses is reported once, and the line is used.
TEST_F(WaitForLineTest, EachRefusedSettingIsReportedOnceAndTheLineIsUsed) {
  DeviceSnapshot back = Taken();
  back.device += 1;
  line.probes = {back};
  line.refused = {22, 5};
  WaitForLine(life, line.Ops());
  EXPECT_EQ(reported, (std::vector<std::int32_t>{22, 5}));
  EXPECT_EQ(line.taken.size(), 1u);
  EXPECT_EQ(line.reapplies, 1);
}

// Someone re-points the name at their own terminal right after the line was taken: what is
// kept is what was taken, so that their link never becomes the measure of the next comeback.
TEST_F(WaitForLineTest, ALookAfterTheTakeNeverKeepsSomeoneElsesLink) {
  DeviceSnapshot back = Taken();
  back.device += 1;
  DeviceSnapshot swapped = back;
  swapped.links[0] = {12, 900, kOther};
  line.probes = {back, swapped};
  WaitForLine(life, line.Ops());
  EXPECT_EQ(life.taken.links, back.links);
}

TEST(RidesOutHangUp, OnlyAnUnlimitedReadOfALineOpenedByName) {
  LineLife byName;
  byName.name = "/dev/ttyUSB0";
  const LineLife ownPair;
  EXPECT_TRUE(RidesOutHangUp(byName, true));
  EXPECT_FALSE(RidesOutHangUp(byName, false));
  EXPECT_FALSE(RidesOutHangUp(ownPair, true));
}

}  // namespace
