// The fault plan, with no relay, pty or program: for --fault values, a seed and the chunks a
// sender sends, exactly the steps that are to be taken and the notes they say, in order. The
// expected draws were worked out from the seed rule alone (SplitMix64 streams per direction).
#include "tools/gatewaysim-run/line/fault_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tools/gatewaysim-run/line/fault_parse.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kEight = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

std::string Hex(const unsigned char* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", data[i]);
    text += pair;
  }
  return text;
}

// A note as the wire log says it: "< drop at sent byte 3: 04".
std::string Said(const LineNote& note) {
  return std::string(1, DirectionMark(note.direction)) + " " + NoteText(note);
}

// A step in words: "write 01 02", "note < drop at sent byte 3: 04 +1" (+N: the byte's place in
// the next piece), "pause 2 ms: < split at sent byte 3", "idle 4", "hold", "hang up: < hangup
// ...".
std::string StepText(const FaultStep& step, const FaultPlan& plan, const Bytes& chunk) {
  switch (step.kind) {
    case StepKind::kNote:
      return "note " + Said(step.note) +
             (step.note.intoNext > 0 ? " +" + std::to_string(step.note.intoNext) : "");
    case StepKind::kWrite:
      return "write " + Hex((step.fromChunk ? chunk.data() : plan.out.data()) + step.at, step.size);
    case StepKind::kPause:
      return "pause " + std::to_string(step.ms) + " ms: " + Said(step.note);
    case StepKind::kIdle:
      return "idle " + std::to_string(step.frames);
    case StepKind::kHold:
      return "hold";
    case StepKind::kHangUp:
      return "hang up: " + Said(step.note);
  }
  return "?";
}

// What taking the steps does to the direction when every one is taken: what the writes
// delivered, and the delays' draws.
void TakeAll(FaultDirection& direction, const FaultPlan& plan) {
  for (const FaultStep& step : plan.steps) {
    if (step.kind == StepKind::kWrite) direction.delivered += step.size;
    if (step.kind == StepKind::kPause && step.note.kind == NoteKind::kDelay) {
      direction.delayDraws = step.delayDraws;
    }
  }
}

FaultDirection Start(const std::vector<std::string>& given, std::uint64_t seed, int from) {
  std::vector<Fault> faults;
  for (const std::string& text : given) {
    Fault fault;
    std::string error;
    EXPECT_TRUE(ParseFault(text, fault, error)) << text << ": " << error;
    faults.push_back(fault);
  }
  return StartFaultDirection(faults, seed, from);
}

struct Case {
  const char* name;
  std::vector<std::string> faults;
  std::uint64_t seed;
  int from;
  PlanTerms terms;
  std::vector<Bytes> chunks;
  std::vector<std::vector<std::string>> steps;  // for each chunk, taken in full before the next
};

// A failing case is named, not dumped.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Every chunk's plan, in words.
std::vector<std::vector<std::string>> Plans(const Case& c) {
  FaultDirection direction = Start(c.faults, c.seed, c.from);
  PlanTerms terms = c.terms;
  terms.from = c.from;
  FaultPlan plan;
  std::vector<std::vector<std::string>> plans;
  for (const Bytes& chunk : c.chunks) {
    PlanChunk(direction, terms, chunk.data(), chunk.size(), plan);
    std::vector<std::string> words;
    for (const FaultStep& step : plan.steps) words.push_back(StepText(step, plan, chunk));
    plans.push_back(words);
    TakeAll(direction, plan);
  }
  return plans;
}

constexpr PlanTerms kPlain{};
constexpr PlanTerms kPaced{0, true, false, false};
constexpr PlanTerms kHangUps{0, false, true, false};

const Case kCases[] = {
    {"DropsSaidBeforeTheirPieceAndAtTheChunksEnd",
     {"<drop=0.5"},
     7,
     0,
     kPlain,
     {kEight},
     {{"note < drop at sent byte 0: 01", "note < drop at sent byte 1: 02", "write 03 04",
       "note < drop at sent byte 4: 05", "note < drop at sent byte 5: 06",
       "note < drop at sent byte 6: 07", "note < drop at sent byte 7: 08"}}},
    {"DropsAtTheEndTakeTheirWireTimeOnAPacedLine",
     {"<drop=0.5"},
     7,
     0,
     kPaced,
     {kEight},
     {{"note < drop at sent byte 0: 01", "note < drop at sent byte 1: 02", "write 03 04",
       "note < drop at sent byte 4: 05", "note < drop at sent byte 5: 06",
       "note < drop at sent byte 6: 07", "note < drop at sent byte 7: 08", "idle 4"}}},
    {"FlipsPlacedInTheirPiece",
     {"<flip=0.5"},
     7,
     0,
     kPlain,
     {kEight},
     {{"note < flip at sent byte 0: 01 -> 11", "note < flip at sent byte 3: 04 -> 06 +3",
       "note < flip at sent byte 4: 05 -> 45 +4", "note < flip at sent byte 5: 06 -> 04 +5",
       "note < flip at sent byte 6: 07 -> 17 +6", "write 11 02 03 06 45 04 17 08"}}},
    {"NoiseInsertedBeforeItsByte",
     {"<noise=0.3"},
     7,
     0,
     kPlain,
     {kEight},
     {{"note < noise at sent byte 1: 02 +1", "note < noise at sent byte 4: f6 +5",
       "note < noise at sent byte 6: 69 +8", "note < noise at sent byte 7: 2c +10",
       "write 01 02 02 03 04 f6 05 06 69 07 2c 08"}}},
    {"TheOtherDirectionDrawsFromItsOwnStream",
     {"drop=0.5"},
     3,
     1,
     kPlain,
     {kEight},
     {{"note > drop at sent byte 0: 01", "note > drop at sent byte 1: 02", "write 03 04 05",
       "note > drop at sent byte 5: 06", "note > drop at sent byte 6: 07",
       "note > drop at sent byte 7: 08"}}},
    {"SplitCarriesItsCountOverChunks",
     {">split=3"},
     1,
     1,
     kPlain,
     {{0x01, 0x02, 0x03, 0x04}, {0x05, 0x06, 0x07, 0x08}},
     {{"write 01 02 03", "pause 2 ms: > split at sent byte 3", "write 04"},
      {"write 05 06", "pause 2 ms: > split at sent byte 6", "write 07 08"}}},
    {"ByteLostBeforeAPieceIsSaidBeforeItsSplit",
     {"split=2", "drop=0.5"},
     3,
     0,
     kPlain,
     {kEight},
     {{"note < drop at sent byte 0: 01", "write 02 03", "note < drop at sent byte 3: 04",
       "note < drop at sent byte 4: 05", "pause 2 ms: < split at sent byte 5",
       "note < drop at sent byte 6: 07 +1", "write 06 08"}}},
    {"DelayDrawsPerPiece",
     {"<delay=10-20", "<split=4"},
     7,
     0,
     kPlain,
     {kEight, {0x09, 0x0a}},
     {{"pause 16 ms: < delay at sent byte 0: 16 ms", "write 01 02 03 04",
       "pause 2 ms: < split at sent byte 4", "pause 14 ms: < delay at sent byte 4: 14 ms",
       "write 05 06 07 08"},
      {"pause 2 ms: < split at sent byte 8", "pause 11 ms: < delay at sent byte 8: 11 ms",
       "write 09 0a"}}},
    {"StallAmongByteFaultsDeliversWhatCameBefore",
     {"<stall=2:30", "<drop=0.5"},
     7,
     0,
     kPlain,
     {kEight},
     {{"note < drop at sent byte 0: 01", "note < drop at sent byte 1: 02",
       "pause 30 ms: < stall at sent byte 2: 30 ms", "write 03 04",
       "note < drop at sent byte 4: 05", "note < drop at sent byte 5: 06",
       "note < drop at sent byte 6: 07", "note < drop at sent byte 7: 08"}}},
    {"StallCutsAWholeChunk",
     {"stall=3:30"},
     1,
     1,
     kPlain,
     {kEight},
     {{"write 01 02 03", "pause 30 ms: > stall at sent byte 3: 30 ms", "write 04 05 06 07 08"}}},
    {"StallAtAChunksStart",
     {"stall=3:30"},
     1,
     1,
     kPlain,
     {{0x01, 0x02, 0x03}, {0x04, 0x05}},
     {{"write 01 02 03"}, {"pause 30 ms: > stall at sent byte 3: 30 ms", "write 04 05"}}},
    {"HangUpDeliversItsPieceUnderAHoldAndLosesTheRest",
     {"<hangup=3:500"},
     1,
     0,
     kHangUps,
     {{0x01, 0x02, 0x03, 0x04, 0x05}, {0x06, 0x07}},
     {{"hold", "write 01 02 03", "hang up: < hangup at sent byte 3: back in 500 ms"},
      {"write 06 07"}}},
    {"HangUpDoesNothingWhenTheLineCannotHangUp",
     {"<hangup=3:500"},
     1,
     0,
     kPlain,
     {{0x01, 0x02, 0x03, 0x04, 0x05}},
     {{"write 01 02 03 04 05"}}},
    {"HangUpMidChunkLosesTheRestUndrawn",
     {"<hangup=2:100", "<flip=0.5"},
     7,
     0,
     kHangUps,
     {{0x01, 0x02, 0x03, 0x04}, {0x05, 0x06}},
     {{"hold", "note < flip at sent byte 0: 01 -> 11", "write 11 02",
       "hang up: < hangup at sent byte 2: back in 100 ms"},
      {"note < flip at sent byte 5: 06 -> 04 +1", "write 05 04"}}},
    {"HangUpAtAChunksEndAfterByteFaults",
     {"<hangup=4", "<flip=0.5"},
     7,
     0,
     kHangUps,
     {{0x01, 0x02, 0x03, 0x04}},
     {{"hold", "note < flip at sent byte 0: 01 -> 11", "note < flip at sent byte 3: 04 -> 06 +3",
       "write 11 02 03 06", "hang up: < hangup at sent byte 4: the line stays down"}}},
    {"NothingIsPlannedWhileTheHostsLineIsDown",
     {"<drop=0.5"},
     7,
     0,
     {0, false, true, true},
     {kEight},
     {{}}},
    {"SeveralFaultsInOneChunkInTheBytesOrder",
     {"<noise=0.25", "<drop=0.25", "<flip=0.5", "<split=3"},
     3,
     0,
     kPlain,
     {kEight},
     {{"note < noise at sent byte 0: 89", "note < flip at sent byte 0: 01 -> 41 +1",
       "note < drop at sent byte 1: 02 +2", "write 89 41 03", "pause 2 ms: < split at sent byte 3",
       "note < flip at sent byte 3: 04 -> 0c", "note < flip at sent byte 4: 05 -> 25 +1",
       "note < noise at sent byte 5: 2d +2", "write 0c 25 2d", "pause 2 ms: < split at sent byte 5",
       "note < drop at sent byte 6: 07 +1", "note < flip at sent byte 7: 08 -> 28 +1",
       "write 06 28"}}},
};

class FaultPlanTest : public testing::TestWithParam<Case> {};

TEST_P(FaultPlanTest, GivesExactlyTheseSteps) {
  EXPECT_EQ(Plans(GetParam()), GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultPlanTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The byte faults fall on the same bytes however the sender's bytes are chunked: the same notes
// in the same order, and the same bytes delivered.
TEST(FaultPlan, ChunkingChangesNoByteFault) {
  const std::vector<std::string> faults = {"<noise=0.25", "<drop=0.25", "<flip=0.5"};
  const std::vector<std::vector<Bytes>> chunkings = {
      {kEight},
      {{0x01, 0x02, 0x03}, {0x04, 0x05, 0x06, 0x07, 0x08}},
      {{0x01}, {0x02}, {0x03}, {0x04}, {0x05}, {0x06}, {0x07}, {0x08}}};
  std::vector<std::string> said[3];
  std::string delivered[3];
  for (std::size_t c = 0; c < chunkings.size(); ++c) {
    FaultDirection direction = Start(faults, 3, 0);
    FaultPlan plan;
    for (const Bytes& chunk : chunkings[c]) {
      PlanChunk(direction, kPlain, chunk.data(), chunk.size(), plan);
      for (const FaultStep& step : plan.steps) {
        if (step.kind == StepKind::kNote) said[c].push_back(Said(step.note));
        if (step.kind == StepKind::kWrite) {
          delivered[c] += Hex(plan.out.data() + step.at, step.size) + " ";
        }
      }
    }
    EXPECT_EQ(direction.sent, 8u);
  }
  EXPECT_EQ(delivered[0], "89 41 03 0c 25 2d 06 28 ");
  for (std::size_t c = 1; c < chunkings.size(); ++c) {
    EXPECT_EQ(said[c], said[0]) << c;
    EXPECT_EQ(delivered[c], delivered[0]) << c;
  }
}

// A delay whose piece was lost (its pause never taken) is drawn again for the next piece: the
// draws are for pieces delivered.
TEST(FaultPlan, DelayNotTakenIsDrawnAgain) {
  FaultDirection direction = Start({"<delay=10-20"}, 7, 0);
  FaultPlan plan;
  for (const long expected : {16L, 16L, 16L}) {
    PlanChunk(direction, kPlain, kEight.data(), 2, plan);
    ASSERT_EQ(plan.steps.size(), 2u);
    EXPECT_EQ(plan.steps[0].ms, expected);
  }
  TakeAll(direction, plan);
  PlanChunk(direction, kPlain, kEight.data(), 2, plan);
  EXPECT_EQ(plan.steps[0].ms, 14);
}

}  // namespace
