// A served simulator's end carries what the run's end will say of its trace, word for word, so
// that a client passes the run's own words on; the failed serve says them too, of a --log file
// as of a temporary trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "plumbing/unique_fd.h"
#include "tests/run_harness.h"

namespace {

// A trace of 46 lines: ones a JSON string must escape, a byte that is not UTF-8, a NUL (no end
// of the text, said or carried), and a last line without its end. The simulator's own words go
// nowhere, so that the trace is exactly these.
const char kTracingSimulator[] = R"sh(i=1
while [ $i -le 44 ]; do echo "step $i"; i=$((i + 1)); done
printf 'say "quoted" \\ tab\t\377\000nul\n'
printf 'last line, no end'
exec "$GATEWAYSIM" >/dev/null 2>&1)sh";

// Its last 40 lines as the run shows them, and as a JSON string holds them (the byte that is not
// UTF-8 as U+FFFD).
std::string ShownLines() {
  std::string lines;
  for (int step = 7; step <= 44; ++step) lines += "step " + std::to_string(step) + "\n";
  return lines + "say \"quoted\" \\ tab\t\xff" + std::string(1, '\0') + "nul\nlast line, no end";
}

std::string ShownLinesInJson() {
  std::string lines;
  for (int step = 7; step <= 44; ++step) lines += "step " + std::to_string(step) + "\\n";
  return lines + "say \\\"quoted\\\" \\\\ tab\\t\xef\xbf\xbd\\u0000nul\\nlast line, no end";
}

struct TraceCase {
  const char* name;
  bool namedLog;  // --log FILE, else the run's temporary trace
};

void PrintTo(const TraceCase& c, std::ostream* out) {
  *out << c.name;
}

class ServeTraceTest : public RunTest, public testing::WithParamInterface<TraceCase> {};

TEST_P(ServeTraceTest, SimulatorsEndCarriesWhatTheRunSaysOfItsTrace) {
  const std::string log = scratch / "trace.log";
  std::vector<std::string> arguments{"--serve", "--simulator", SimulatorScript(kTracingSimulator)};
  if (GetParam().namedLog) arguments.insert(arguments.end(), {"--log", log});
  // Not a pipe: the serve reads no requests and holds the line until signalled.
  const UniqueFd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ChildOptions options;
  options.stdinFd = nothing.Get();
  auto run = Run(arguments, options);
  ASSERT_TRUE(run->WaitForOut("}\n")) << run->Err();
  const std::string ready = run->Out();
  const std::vector<pid_t> simulators = Simulators();
  ASSERT_EQ(simulators.size(), 1u);
  kill(simulators[0], SIGKILL);
  // The answer's end, which is its last line's.
  ASSERT_TRUE(run->WaitForOut("no end\"}\n")) << run->Out();
  kill(run->Pid(), SIGTERM);
  EXPECT_EQ(ExitCode(*run), 125) << run->Err();
  const std::string where = GetParam().namedLog ? log : KeptLogIn(run->Err());
  ASSERT_FALSE(where.empty()) << run->Err();
  const std::string heading = "the simulator's trace is in " + where + "; its last 40 lines:";
  EXPECT_EQ(run->Out(), ready +
                            "{\"simulator\": \"ended\", \"status\": 137, \"message\": \"the "
                            "simulator was killed by signal 9 (Killed)\", \"trace\": \"gatewaysim-"
                            "run: " +
                            heading + "\\n" + ShownLinesInJson() + "\"}\n");
  EXPECT_EQ(run->Err(),
            "gatewaysim-run: the simulator was killed by signal 9 (Killed) during the run\n"
            "gatewaysim-run: " +
                heading + "\n" + ShownLines());
  // The temporary trace is kept once, under the one name both said.
  EXPECT_EQ(RemoveKeptLogs(), GetParam().namedLog ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Traces, ServeTraceTest,
                         testing::Values(TraceCase{"NamedLog", true},
                                         TraceCase{"TemporaryLog", false}),
                         [](const testing::TestParamInfo<TraceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
