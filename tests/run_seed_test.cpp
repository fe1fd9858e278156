// The seed's rule as the manual gives it (under --seed), where the byte faults' tests do not
// reach: each direction's delays come from a generator of their own, the k-th piece held by
// the k-th draw however the bytes come in pieces, MIN + the draw modulo (MAX - MIN + 1) ms; on
// runs of the real programs, gatewaypeer as the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "tests/run_harness.h"
#include "tests/wire_log_lines.h"

namespace {

// The first `count` delays of direction `arrow`, by the manual's rule alone.
std::vector<long> ForeseeDelays(std::uint64_t seed, char arrow, long least, long most,
                                std::size_t count) {
  const std::uint64_t stream = arrow == '<' ? 2 : 3;
  std::uint64_t state = seed ^ (stream * 0xd1b54a32d192ed03ULL);
  std::vector<long> delays;
  for (std::size_t i = 0; i < count; ++i) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    delays.push_back(least + static_cast<long>(z % static_cast<std::uint64_t>(most - least + 1)));
  }
  return delays;
}

// The delays the wire log says for direction `arrow`, in order.
std::vector<long> LoggedDelays(const std::string& log, char arrow) {
  const std::regex delay(std::string("^! \\") + arrow + " delay at sent byte [0-9]+: ([0-9]+) ms$");
  std::vector<long> delays;
  for (const std::string& line : UntimedLines(log)) {
    std::smatch match;
    if (std::regex_match(line, match, delay)) delays.push_back(std::stol(match[1]));
  }
  return delays;
}

// How many pieces the log delivers in direction `arrow`: one line each.
std::size_t DeliveredPieces(const std::string& log, char arrow) {
  const std::regex piece(std::string("^\\") + arrow + "( [0-9a-f]{2})+$");
  std::size_t pieces = 0;
  for (const std::string& line : UntimedLines(log)) {
    if (std::regex_match(line, piece)) ++pieces;
  }
  return pieces;
}

// A direction whose delays are one for each piece the log delivers, however many: the
// gateway's reply is two writes (its acknowledgement, then the packet), which come as one
// piece or two as the run is timed.
constexpr std::size_t kOneAPiece = std::numeric_limits<std::size_t>::max();

struct DelayCase {
  std::uint64_t seed;
  std::vector<std::string> faults;
  long least[2];  // for '<', then '>'; -1: no delay that way
  long most[2];
  std::size_t delays[2];  // how many that way, or kOneAPiece
};

class SeedRuleTest : public RunTest {
 protected:
  // The wire log of a run of gatewaypeer with the case's faults, which must succeed.
  std::string RunsWireLog(const DelayCase& c, const std::string& shown) {
    const std::string wire = scratch / "wire.log";
    std::vector<std::string> arguments = {"--wire", wire, "--seed", std::to_string(c.seed)};
    for (const std::string& fault : c.faults) arguments.insert(arguments.end(), {"--fault", fault});
    arguments.insert(arguments.end(), {"--", PeerBesideUs(), "{}"});
    auto run = Run(arguments);
    EXPECT_EQ(ExitCode(*run), 0) << shown << "\n" << run->Err();
    EXPECT_EQ(run->Err(), "gatewaysim-run: faults on, seed " + std::to_string(c.seed) + "\n");
    const std::string log = ReadFile(wire);
    std::filesystem::remove(wire);
    return log;
  }
};

TEST_F(SeedRuleTest, EachPieceIsHeldByTheNextDrawOfItsDirectionsDelays) {
  const DelayCase cases[] = {
      // The host's query is one write of five bytes: one piece, one delay.
      {5, {"<delay=0-40", ">delay=0-40"}, {0, 0}, {40, 40}, {kOneAPiece, 1}},
      {20261224, {"<delay=10-30", ">delay=5"}, {10, 5}, {30, 5}, {kOneAPiece, 1}},
      // A piece for each of the reply's twenty bytes: twenty draws in a row, with no delay the
      // other way.
      {7, {"<split=1", "<delay=0-10"}, {0, -1}, {10, -1}, {20, 0}},
  };
  for (const DelayCase& c : cases) {
    const std::string shown = c.faults.back() + ", seed " + std::to_string(c.seed);
    const std::string log = RunsWireLog(c, shown);
    for (int way = 0; way < 2; ++way) {
      const char arrow = way == 0 ? '<' : '>';
      const std::size_t count =
          c.delays[way] == kOneAPiece ? DeliveredPieces(log, arrow) : c.delays[way];
      const std::vector<long> foreseen =
          c.least[way] < 0 ? std::vector<long>{}
                           : ForeseeDelays(c.seed, arrow, c.least[way], c.most[way], count);
      EXPECT_EQ(LoggedDelays(log, arrow), foreseen) << shown << " " << arrow << "\n" << log;
      EXPECT_EQ(count == 0, c.least[way] < 0) << shown << " " << arrow << "\n" << log;
    }
  }
}

}  // namespace
