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
  seen.node = NodeMark{6, 0, kUser};
  return seen;
}

struct SightingCase {
  const char* what;
  LineSighting now;
  Verdict verdict;
};

std::vector<SightingCase> SightingCases() {
  std::vector<SightingCase> cases;
  const auto add = [&](const char* what, auto change, Verdict verdict) {
    LineSighting now = Taken();
    change(now);
    cases.push_back({what, now, verdict});
  };
  add(
      "nothing under the name", [](LineSighting& s) { s = LineSighting{}; }, Verdict::NotThere);
  add(
      "the name as it was left", [](LineSighting&) {}, Verdict::Leftover);
  add(
      "a new link to the same number (socat started again)",
      [](LineSighting& s) { s.links[0].changed = 900; }, Verdict::Back);
  add(
      "the same link to a new number", [](LineSighting& s) { s.device += 1; }, Verdict::Back);
  add(
      "someone else's link",
      [](LineSighting& s) {
        s.links[0] = {12, 900, kOther};
      },
      Verdict::Stranger);
  add(
      "our link to someone else's terminal",
      [](LineSighting& s) {
        s.links[0].changed = 900;
        s.device = 136 << 8 | 0;
        s.node.owner = kOther;
      },
      Verdict::Stranger);
  add(
      "a link of someone else's put on the way",
      [](LineSighting& s) {
        s.links.push_back({13, 900, kOther});
      },
      Verdict::Stranger);
  add(
      "the link gone, the device named directly", [](LineSighting& s) { s.links.clear(); },
      Verdict::Stranger);
  cases.push_back({"a device whose number stays its own (a USB adapter plugged back in)",
                   [] {
                     LineSighting s = Taken();
                     s.reusedNumber = false;
                     return s;
                   }(),
                   Verdict::Back});
  return cases;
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
  lost.links.push_back({21, 700, kUser});
  for (std::size_t remade = 0; remade < lost.links.size(); ++remade) {
    LineSighting now = lost;
    now.links[remade].changed += 1;
    EXPECT_EQ(JudgeSighting(lost, now), Verdict::Back) << "link " << remade;
  }
  EXPECT_EQ(JudgeSighting(lost, lost), Verdict::Leftover);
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
  LineSighting back = Taken();
  back.links[0].changed = 900;
  LineSighting stranger = Taken();
  stranger.links[0] = {12, 800, kOther};
  line.looks = {LineSighting{}, Taken(), stranger, back};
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
  swapped.links[0] = {12, 950, kOther};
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
