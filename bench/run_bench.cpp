// What gatewaysim-run itself costs a run: the wall time of `gatewaysim-run -- true`, from its
// start to its end, beside the floor (bench/run_floor.c: one pair, the simulator, its set-up
// heard, the command, the simulator's end) run interleaved with it, and with a fault that never
// fires (the fault layer's set-up only). Medians of interleaved runs, so that a busy moment
// hits every contender alike.
//
//   run_bench GATEWAYSIM-RUN GATEWAYSIM RUN-FLOOR [--smoke]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "run_bench: %s\n", why.c_str());
  std::exit(1);
}

// Runs `argv` to its end, its output thrown away; the milliseconds it took.
double TimeRun(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Neither the command's output nor the run's own notes are timed.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(argv[0] + " failed");
  return ms;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Fail("usage: run_bench GATEWAYSIM-RUN GATEWAYSIM RUN-FLOOR [--smoke]");
  const std::string run = argv[1];
  const std::string simulator = argv[2];
  const std::string floor = argv[3];
  const int runs = argc > 4 && std::string(argv[4]) == "--smoke" ? 3 : 31;
  const std::vector<std::vector<std::string>> contenders = {
      {floor, simulator, "/bin/true"},
      {run, "--simulator", simulator, "--", "/bin/true"},
      {run, "--simulator", simulator, "--fault", "<drop=0", "--", "/bin/true"},
  };
  std::vector<std::vector<double>> times(contenders.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < contenders.size(); ++c) times[c].push_back(TimeRun(contenders[c]));
  }
  const double floorMs = Median(times[0]);
  std::printf("gatewaysim-run's own cost, medians of %d interleaved runs of `-- true`\n", runs);
  std::printf("  %-34s %8.2f ms\n", "floor (bench/run_floor.c)", floorMs);
  const char* names[] = {"", "gatewaysim-run", "gatewaysim-run --fault '<drop=0'"};
  for (std::size_t c = 1; c < contenders.size(); ++c) {
    const double ms = Median(times[c]);
    std::printf("  %-34s %8.2f ms  %.2fx the floor\n", names[c], ms, ms / floorMs);
  }
  return 0;
}
