// The option rules both tools share, as each tool's own parse applies them: the same value, the
// same verdict and the same words, whichever tool it is given to.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/gatewaypeer/peer_options.h"
#include "tools/gatewaysim-run/run/run_options.h"
#include "tools/option_values.h"

namespace {

// A command line as the program gets it: argv[0] first, a null last.
class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  int Count() const { return static_cast<int>(pointers_.size()) - 1; }
  char** Words() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

struct NumberCase {
  const char* text;
  std::uint64_t least;
  std::uint64_t most;
  bool read;
  std::uint64_t value;
};

TEST(OptionRules, WholeNumbersAreDigitsAloneWithinTheirRange) {
  const NumberCase cases[] = {
      {"0", 0, UINT64_MAX, true, 0},
      {"0010", 0, UINT64_MAX, true, 10},
      {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", 0, UINT64_MAX, false, 7},
      {"1000000", 1, 1000000, true, 1000000},
      {"1000001", 1, 1000000, false, 7},
      {"0", 1, 1000000, false, 7},
      {"", 0, UINT64_MAX, false, 7},
      {"+1", 0, UINT64_MAX, false, 7},
      {"-1", 0, UINT64_MAX, false, 7},
      {" 1", 0, UINT64_MAX, false, 7},
      {"1 ", 0, UINT64_MAX, false, 7},
      {"1e3", 0, UINT64_MAX, false, 7},
      {"0x10", 0, UINT64_MAX, false, 7},
  };
  for (const NumberCase& one : cases) {
    std::uint64_t value = 7;
    EXPECT_EQ(ReadWholeNumber(one.text, one.least, one.most, value), one.read) << one.text;
    EXPECT_EQ(value, one.value) << one.text;
  }
}

TEST(OptionRules, ANameMayNotBeEmpty) {
  std::string into = "before";
  std::string error;
  EXPECT_FALSE(TakeName("pcap", "", into, error));
  EXPECT_EQ(error, "option --pcap needs a value");
  EXPECT_EQ(into, "before");
  EXPECT_TRUE(TakeName("pcap", "out.pcapng", into, error));
  EXPECT_EQ(into, "out.pcapng");
}

// What each tool makes of one command line: its words for a mistake ("" when it took the
// line), and whether it was asked for help or the version.
struct Verdict {
  std::string error;
  bool help = false;
  bool version = false;
};

template <typename Options>
Verdict AsSeenBy(const char* program, bool (*parse)(int, char**, Options&, std::string&),
                 const std::vector<std::string>& words) {
  std::vector<std::string> line{program};
  line.insert(line.end(), words.begin(), words.end());
  CommandLine command(line);
  Options options;
  Verdict verdict;
  parse(command.Count(), command.Words(), options, verdict.error);
  verdict.help = options.help;
  verdict.version = options.version;
  return verdict;
}

Verdict AsRunSees(const std::vector<std::string>& words) {
  return AsSeenBy("gatewaysim-run", ParseRunOptions, words);
}

Verdict AsPeerSees(const std::vector<std::string>& words) {
  return AsSeenBy("gatewaypeer", ParsePeerOptions, words);
}

struct SharedCase {
  std::vector<std::string> words;  // each tool's own operand follows
  Verdict verdict;
};

TEST(OptionRules, BothToolsReadTheSharedOptionsAlike) {
  const SharedCase cases[] = {
      {{"--simulator", ""}, {"option --simulator needs a value"}},
      {{"--bogus"}, {"unknown option '--bogus'"}},
      {{"-zq"}, {"unknown option '-z'"}},
      {{"-\xc3\xa9"}, {"unknown option '-\xc3\xa9'"}},
      {{"-h", "--bogus"}, {"", true, false}},
      {{"--help"}, {"", true, false}},
      {{"--version", "--bogus"}, {"", false, true}},
      {{"--bogus", "--help"}, {"unknown option '--bogus'"}},
      {{"--help=1"}, {"unknown option '--help=1'"}},
      {{"--help="}, {"unknown option '--help='"}},
      {{"--version=1"}, {"unknown option '--version=1'"}},
  };
  for (const SharedCase& one : cases) {
    std::vector<std::string> run = one.words;
    run.insert(run.end(), {"--", "true"});
    std::vector<std::string> peer = one.words;
    peer.emplace_back("/dev/null");
    for (const Verdict& seen : {AsRunSees(run), AsPeerSees(peer)}) {
      EXPECT_EQ(seen.error, one.verdict.error) << one.words[0];
      EXPECT_EQ(seen.help, one.verdict.help) << one.words[0];
      EXPECT_EQ(seen.version, one.verdict.version) << one.words[0];
    }
  }
}

TEST(OptionRules, EachToolsNumbersKeepTheirOwnWords) {
  EXPECT_EQ(AsRunSees({"--seed", "+1", "--", "true"}).error,
            "bad --seed '+1': N must be a whole number from 0 to 18446744073709551615");
  EXPECT_EQ(AsRunSees({"--seed", "18446744073709551615", "--", "true"}).error, "");
  EXPECT_EQ(AsPeerSees({"--queries", "0", "/dev/null"}).error,
            "--queries takes a whole number from 1 to 1000000, not '0'");
  EXPECT_EQ(AsPeerSees({"--queries", "+1", "/dev/null"}).error,
            "--queries takes a whole number from 1 to 1000000, not '+1'");
  EXPECT_EQ(AsPeerSees({"--queries", "0010", "/dev/null"}).error, "");
}

// Where the options end is each tool's own: the run's at COMMAND, whose options are its own, the
// peer's nowhere, so that options may follow DEVICE.
TEST(OptionRules, EachToolEndsItsOptionsWhereItsOwnOperandsNeed) {
  std::vector<std::string> line{"gatewaysim-run", "sh", "-h", "--bogus"};
  CommandLine run(line);
  RunOptions runOptions;
  std::string error;
  ASSERT_TRUE(ParseRunOptions(run.Count(), run.Words(), runOptions, error)) << error;
  EXPECT_FALSE(runOptions.help);
  EXPECT_EQ(runOptions.command, (std::vector<std::string>{"sh", "-h", "--bogus"}));
  EXPECT_EQ(AsPeerSees({"/dev/null", "-h"}).help, true);
  EXPECT_EQ(AsPeerSees({"/dev/null", "--bogus"}).error, "unknown option '--bogus'");
}

}  // namespace
