// The fault kinds' table: every kind is taken by its name with a value of its form, and --help
// lists each, lined up with the options, in exactly these words.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "tools/gatewaysim-run/line/fault_parse.h"
#include "tools/gatewaysim-run/records/line_events.h"

namespace {

// A fault's fields in one line, so that a case's difference reads at a glance.
std::string Said(const Fault& fault) {
  return "kind " + std::to_string(static_cast<int>(fault.kind)) + ", <" +
         std::to_string(fault.directions[0]) + " >" + std::to_string(fault.directions[1]) +
         ", chance " + std::to_string(fault.chance) + ", count " + std::to_string(fault.count) +
         ", ms " + std::to_string(fault.leastMs) + " to " + std::to_string(fault.mostMs);
}

struct KindCase {
  std::string text;
  Fault expected;  // the values the text gives
};

TEST(FaultKinds, EachKindIsTakenByItsNameWithAValueOfItsForm) {
  const KindCase cases[] = {
      {"split=3", {FaultKind::kSplit, {true, true}, 0, 3, 0, 0}},
      {">delay=7", {FaultKind::kDelay, {false, true}, 0, 0, 7, 7}},
      {"<delay=2-5", {FaultKind::kDelay, {true, false}, 0, 0, 2, 5}},
      {"drop=0.5", {FaultKind::kDrop, {true, true}, 0.5, 0, 0, 0}},
      {"flip=.25", {FaultKind::kFlip, {true, true}, 0.25, 0, 0, 0}},
      {"noise=1e-3", {FaultKind::kNoise, {true, true}, 1e-3, 0, 0, 0}},
      {"hangup=10", {FaultKind::kHangup, {true, true}, 0, 10, -1, -1}},
      {"<hangup=10:500", {FaultKind::kHangup, {true, false}, 0, 10, 500, 500}},
      {"stall=4:20", {FaultKind::kStall, {true, true}, 0, 4, 20, 20}},
  };
  std::set<FaultKind> tried;
  for (const KindCase& c : cases) {
    Fault fault;
    std::string error;
    ASSERT_TRUE(ParseFault(c.text, fault, error)) << c.text << ": " << error;
    EXPECT_EQ(Said(fault), Said(c.expected)) << c.text;
    tried.insert(c.expected.kind);
  }
  // A kind added to the table is tried here too.
  for (const FaultKindRow& row : FaultKinds()) {
    EXPECT_TRUE(tried.contains(row.kind)) << row.name << " is not tried";
  }
}

TEST(FaultKinds, EachIsFoundByItsNameAloneAsWritten) {
  for (const FaultKindRow& row : FaultKinds()) EXPECT_EQ(FindFaultKind(row.name), &row);
  EXPECT_EQ(FindFaultKind("lose"), nullptr);
  EXPECT_EQ(FindFaultKind("Split"), nullptr);
  EXPECT_EQ(FindFaultKind("split "), nullptr);
}

// The records name a fault by its --fault name (the event record's "fault"), which they say
// of their own notes: the same names as the table's.
TEST(FaultKinds, TheRecordsNameEachFaultAsTheTableDoes) {
  const std::pair<FaultKind, NoteKind> noted[] = {
      {FaultKind::kSplit, NoteKind::kSplit}, {FaultKind::kDelay, NoteKind::kDelay},
      {FaultKind::kDrop, NoteKind::kDrop},   {FaultKind::kFlip, NoteKind::kFlip},
      {FaultKind::kNoise, NoteKind::kNoise}, {FaultKind::kHangup, NoteKind::kHangup},
      {FaultKind::kStall, NoteKind::kStall},
  };
  ASSERT_EQ(std::size(noted), FaultKinds().size());
  for (const auto& [kind, note] : noted) {
    const FaultKindRow* row = nullptr;
    for (const FaultKindRow& each : FaultKinds()) row = each.kind == kind ? &each : row;
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(NoteName(note), row->name);
  }
}

TEST(FaultKinds, HelpListsEachKindWithItsValueAndWhatItDoes) {
  EXPECT_EQ(FaultKindsHelp(),
            "  split=N                  deliver in pieces of at most N bytes, 2 ms apart\n"
            "  delay=MS or MIN-MAX      hold each piece MS ms (MIN to MAX, drawn for each)\n"
            "  drop=P                   lose each byte with probability P\n"
            "  flip=P                   flip one random bit of each byte with probability P\n"
            "  noise=P                  insert a random byte before each with probability P\n"
            "  hangup=N[:MS]            hang up the host's line after N bytes, back in MS ms\n"
            "  stall=N:MS               after N bytes, deliver nothing for MS ms\n");
  EXPECT_EQ(FaultKindNames(), "split, delay, drop, flip, noise, hangup, stall");
}

}  // namespace
