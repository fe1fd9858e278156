// The line's life as a policy, the same on Linux and on Windows: judged sightings, and the
// wait for a line that hung up, driven through a made-up mechanism.
#include "serial/line_life.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

constexpr std::uint32_t kUser = 1000;
constexpr std::uint32_t kOther = 1001;

// A line behind one link (socat's link=), as it was taken.
LineSighting Taken() {
  LineSighting seen;
  seen.present = true;
  seen.reusedNumber = true;
  seen.links = {NodeMark{11, 500, kUser}};
  seen.device = 136 << 8 | 3;
  seen.node = NodeMark{6, 500, kUser};
  return seen;
}

// Another pair that has since been given the lost one's number: someone's new terminal. Its
// node is the lost one's in every field a look shows.
LineSighting NextPairOfTheNumber() {
  return Taken();
}

// The lost pair itself, still there: its line was hung up from its own side.
LineSighting LostPairStillThere() {
  LineSighting seen = Taken();
  seen.lostDeviceStillThere = true;
  return seen;
}

struct SightingCase {
  const char* what;
  LineSighting now;
  Verdict verdict;
};

std::vector<SightingCase> SightingCases() {
  LineSighting gone;
  LineSighting remade = NextPairOfTheNumber();
  remade.links[0] = {12, 900, kUser};
  LineSighting reusedInode = NextPairOfTheNumber();
  reusedInode.links[0].made = 900;
  LineSighting seenMade = NextPairOfTheNumber();
  seenMade.madeAnew = true;
  LineSighting newNumber = Taken();
  newNumber.device += 1;
  LineSighting longer = NextPairOfTheNumber();
  longer.links.push_back({13, 900, kUser});
  LineSighting othersLink = Taken();
  othersLink.links[0] = {12, 900, kOther};
  LineSighting othersTerminal = remade;
  othersTerminal.device = 136 << 8 | 0;
  othersTerminal.node = {3, 900, kOther};
  LineSighting othersFolder = Taken();
  othersFolder.links.insert(othersFolder.links.begin(), {13, 900, kOther});
  LineSighting adapter = Taken();
  adapter.reusedNumber = false;
  LineSighting laterTerminal = remade;
  laterTerminal.node.made = remade.links[0].made + 1;
  LineSighting sameTick = remade;
  sameTick.node.made = remade.links[0].made;
  // The link that names the terminal, then a link to its folder made anew after the terminal.
  LineSighting throughFolder = laterTerminal;
  throughFolder.links.push_back({13, laterTerminal.node.made + 1, kUser});
  throughFolder.linksPastNamer = 1;
  LineSighting namedByTheName = throughFolder;
  namedByTheName.linksPastNamer = 2;
  LineSighting laterAdapter = adapter;
  laterAdapter.links[0] = {12, 900, kUser};
  laterAdapter.node.made = 901;
  return {
      {"nothing under the name", gone, Verdict::NotThere},
      {"another pair under the number, behind the link as it was left", NextPairOfTheNumber(),
       Verdict::Stale},
      {"the very pair that was lost, still there (hung up by vhangup)", LostPairStillThere(),
       Verdict::Back},
      {"a new link to the same number (socat started again)", remade, Verdict::Back},
      {"a new link to a terminal made after it (socat started and killed again)", laterTerminal,
       Verdict::Stale},
      {"a new link to a terminal made in the same clock tick", sameTick, Verdict::Back},
      {"a terminal made after the link naming it, through a folder link made anew after it",
       throughFolder, Verdict::Stale},
      {"a terminal the name itself names, through folder links made anew", namedByTheName,
       Verdict::Back},
      {"a new link to an adapter's device made after it", laterAdapter, Verdict::Back},
      {"a new link with its predecessor's freed inode", reusedInode, Verdict::Back},
      {"a link seen made anew with the old one's inode and time (a coarse filesystem)", seenMade,
       Verdict::Back},
      {"the same link to a new number", newNumber, Verdict::Back},
      {"a chain of another length, every link the user's", longer, Verdict::Back},
      {"someone else's link", othersLink, Verdict::Foreign},
      {"the user's link to someone else's terminal", othersTerminal, Verdict::Foreign},
      {"someone else's link put on the way (a folder re-pointed)", othersFolder, Verdict::Foreign},
      {"a device whose number stays its own (a USB adapter plugged back in)", adapter,
       Verdict::Back},
  };
}

TEST(JudgeSighting, TakesBackOnlyWhatPlausiblyIsTheSameLine) {
  for (const SightingCase& c : SightingCases()) {
    LineSighting lost = Taken();
    if (c.now.present) lost.reusedNumber = c.now.reusedNumber;
    EXPECT_EQ(JudgeSighting(lost, c.now), c.verdict) << c.what;
  }
}

TEST(JudgeSighting, ALinkToALinkComesBackWhenAnyLinkOnTheWayIsMadeAnew) {
  LineSighting lost = Taken();
  lost.links.push_back({21, 900, kUser});
  const LineSighting nextPair = lost;
  EXPECT_EQ(JudgeSighting(lost, nextPair), Verdict::Stale);
  for (std::size_t remade = 0; remade < lost.links.size(); ++remade) {
    LineSighting now = nextPair;
    now.links[remade].inode += 100;
    EXPECT_EQ(JudgeSighting(lost, now), Verdict::Back) << "link " << remade;
  }
}

// A made-up platform: what each look shows, what each take answers, what settling refuses.
struct FakeLine {
  std::deque<LineSighting> looks;
  std::deque<std::int32_t> takes;
  std::vector<std::int32_t> refused;
  std::vector<std::chrono::milliseconds> rests;
  std::vector<LineSighting> taken;
  int settles = 0;

  LineMechanism Mechanism() {
    return {
        .look =
            [this] {
              // The last look stands for as long as nothing else is scripted.
              LineSighting seen = looks.front();
              if (looks.size() > 1) looks.pop_front();
              return seen;
            },
        .take =
            [this](const LineSighting& seen) {
              taken.push_back(seen);
              const std::int32_t code = takes.empty() ? 0 : takes.front();
              if (!takes.empty()) takes.pop_front();
              return code;
            },
        .settle =
            [this] {
              ++settles;
              return refused;
            },
        .rest = [this](std::chrono::milliseconds interval) { rests.push_back(interval); },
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
  LineSighting back = NextPairOfTheNumber();
  back.links[0] = {14, 900, kUser};
  LineSighting stranger = Taken();
  stranger.links[0] = {12, 900, kOther};
  line.looks = {LineSighting{}, NextPairOfTheNumber(), stranger, back};
  WaitForLine(life, line.Mechanism());
  ASSERT_EQ(line.taken.size(), 1u);
  EXPECT_EQ(line.taken[0].links, back.links);
  // Four looks for the line, then one more once it was taken.
  EXPECT_EQ(line.rests, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(7)));
  EXPECT_EQ(line.settles, 1);
  EXPECT_EQ(life.taken.links, back.links);
  EXPECT_EQ(reported, std::vector<std::int32_t>{});
}

TEST_F(WaitForLineTest, ALineThatCannotBeTakenYetIsTriedAgain) {
  LineSighting back = Taken();
  back.device += 1;
  line.looks = {back};
  line.takes = {16, 16, 0};
  WaitForLine(life, line.Mechanism());
  EXPECT_EQ(line.taken.size(), 3u);
  EXPECT_EQ(line.rests.size(), 3u);
  EXPECT_EQ(line.settles, 1);
}

// As at start-up: each step the line refuses is reported once, and the line is used.
TEST_F(WaitForLineTest, EachRefusedSettingIsReportedOnceAndTheLineIsUsed) {
  LineSighting back = Taken();
  back.device += 1;
  line.looks = {back};
  line.refused = {22, 5};
  WaitForLine(life, line.Mechanism());
  EXPECT_EQ(reported, (std::vector<std::int32_t>{22, 5}));
  EXPECT_EQ(line.taken.size(), 1u);
  EXPECT_EQ(line.settles, 1);
}

// Someone re-points the name at their own terminal right after the line was taken: what is
// kept is what was taken, so that their link never becomes the measure of the next comeback.
TEST_F(WaitForLineTest, ALookAfterTheTakeNeverKeepsSomeoneElsesLink) {
  LineSighting back = Taken();
  back.device += 1;
  LineSighting swapped = back;
  swapped.links[0] = {12, 900, kOther};
  line.looks = {back, swapped};
  WaitForLine(life, line.Mechanism());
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
