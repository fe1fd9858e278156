// gatewaysim-run's command line: the exit status that says what failed, --version and --help,
// and the faults and seed it takes or refuses before anything starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "tests/run_harness.h"

namespace {

TEST_F(RunTest, ExitStatusIsTheCommandsOrTellsWhatFailed) {
  const std::string notExecutable = scratch / "not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;   // how its standard error starts
    bool whole = false;  // `error` is all of it
  };
  for (const Case& c : {
           Case{{"--", "true"}, 0, ""},
           Case{{"--", "sh", "-c", "exit 3"}, 3, "gatewaysim-run: the simulator's trace is empty"},
           Case{{"--", "sh", "-c", "kill -TERM $$"},
                128 + SIGTERM,
                "gatewaysim-run: the simulator's trace is empty"},
           Case{{"--", "/nonexistent/host"},
                127,
                "gatewaysim-run: cannot run /nonexistent/host: No such file or directory\n",
                true},
           Case{{"--", "no-such-host-program"},
                127,
                "gatewaysim-run: cannot run no-such-host-program: No such file or directory\n",
                true},
           Case{{"--", notExecutable},
                126,
                "gatewaysim-run: cannot run " + notExecutable + ": Permission denied\n",
                true},
           Case{{}, 125, "gatewaysim-run: no COMMAND given"},
           Case{{"--bogus", "--", "true"}, 125, "gatewaysim-run: unknown option '--bogus'"},
           // A letter is named as itself, wherever it stands in a cluster.
           Case{{"-z", "--", "true"}, 125, "gatewaysim-run: unknown option '-z'\n"},
           Case{{"-zq", "--", "true"}, 125, "gatewaysim-run: unknown option '-z'\n"},
           Case{{"--serve", "-zq"}, 125, "gatewaysim-run: unknown option '-z'\n"},
           Case{{"--serve", "-\u00e9"}, 125, "gatewaysim-run: unknown option '-\u00e9'\n"},
           Case{{"--seed", "3", "-hz"}, 0, "", true},
           Case{{"--log"}, 125, "gatewaysim-run: option --log needs a value"},
           Case{{"--pcap", "", "--", "true"}, 125, "gatewaysim-run: option --pcap needs a value\n"},
           Case{{"--wire", "", "--", "true"}, 125, "gatewaysim-run: option --wire needs a value\n"},
           Case{{"--log", "", "--", "true"}, 125, "gatewaysim-run: option --log needs a value\n"},
           Case{{"--link", "", "--", "true"}, 125, "gatewaysim-run: option --link needs a value\n"},
           Case{{"--simulator", "/bin/false", "--", "true"},
                125,
                "gatewaysim-run: the simulator exited with status 1 before it took the line"},
           Case{{"--serve", "--", "true"},
                125,
                "gatewaysim-run: --serve runs no COMMAND, but one is given: true"},
           Case{{"--serve", "--simulator", "/bin/false"},
                125,
                "gatewaysim-run: the simulator exited with status 1 before it took the line"},
           Case{{"--simulator", "/nonexistent/sim", "--", "true"},
                125,
                "gatewaysim-run: cannot start the simulator /nonexistent/sim: No such file or "
                "directory"},
       }) {
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " " + argument;
    auto run = Run(c.arguments);
    EXPECT_EQ(ExitCode(*run), c.status) << shown;
    EXPECT_EQ(c.whole ? run->Err() : run->Err().substr(0, c.error.size()), c.error) << shown;
    // The simulator traced nothing in any of them: no log is kept.
    EXPECT_EQ(RemoveKeptLogs(), 0) << shown;
  }
}

TEST_F(RunTest, VersionIsTheProjectsAndExitsWithZero) {
  // Whatever else is given, as with --help; no COMMAND is needed.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--version"}, {"--version", "--bogus", "--", "false"}}) {
    auto run = Run(arguments);
    EXPECT_EQ(ExitCode(*run), 0) << run->Err();
    EXPECT_EQ(run->Out(), "gatewaysim-run " GATEWAYSIM_VERSION "\n");
    EXPECT_EQ(run->Err(), "");
  }
  auto help = Run({"--help"});
  EXPECT_EQ(ExitCode(*help), 0);
  EXPECT_NE(help->Out().find("--version"), std::string::npos);
}

TEST_F(RunTest, BadFaultsAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string count = "N must be a whole number from 1 to 1000000000";
  const std::string chance = "P must be a probability from 0 to 1";
  const std::string ms = "MS must be a whole number of milliseconds from 0 to 3600000";
  const std::string kinds = " (split, delay, drop, flip, noise, hangup, stall)";
  for (const Case& c : {
           Case{{"--fault", "drop"}, "bad --fault 'drop': [>|<]NAME=VALUE expected"},
           Case{{"--fault", "<=1"}, "bad --fault '<=1': [>|<]NAME=VALUE expected"},
           Case{{"--fault", "|drop=1"},
                "bad --fault '|drop=1': no fault is called '|drop'" + kinds},
           Case{{"--fault", "lose=0.5"},
                "bad --fault 'lose=0.5': no fault is called 'lose'" + kinds},
           Case{{"--fault", "<drop=1.5"}, "bad --fault '<drop=1.5': " + chance},
           Case{{"--fault", "flip=-0.1"}, "bad --fault 'flip=-0.1': " + chance},
           Case{{"--fault", "noise=0.5x"}, "bad --fault 'noise=0.5x': " + chance},
           Case{{"--fault", "drop="}, "bad --fault 'drop=': " + chance},
           // What strtod takes beyond a decimal constant: a sign, hex, inf, nan; and a
           // probability so small it would read as none at all.
           Case{{"--fault", "drop=+0.5"}, "bad --fault 'drop=+0.5': " + chance},
           Case{{"--fault", "drop=0x1p-1"}, "bad --fault 'drop=0x1p-1': " + chance},
           Case{{"--fault", "flip=inf"}, "bad --fault 'flip=inf': " + chance},
           Case{{"--fault", "flip=nan"}, "bad --fault 'flip=nan': " + chance},
           Case{{"--fault", "noise=1e-400"}, "bad --fault 'noise=1e-400': " + chance},
           Case{{"--fault", "noise=1e1"}, "bad --fault 'noise=1e1': " + chance},
           Case{{"--fault", "noise=."}, "bad --fault 'noise=.': " + chance},
           Case{{"--fault", "noise=1e"}, "bad --fault 'noise=1e': " + chance},
           Case{{"--fault", "noise=e-3"}, "bad --fault 'noise=e-3': " + chance},
           Case{{"--fault", "noise= 0.5"}, "bad --fault 'noise= 0.5': " + chance},
           Case{{"--fault", ">split=0"}, "bad --fault '>split=0': " + count},
           Case{{"--fault", "split=1.5"}, "bad --fault 'split=1.5': " + count},
           Case{{"--fault", "split=99999999999"}, "bad --fault 'split=99999999999': " + count},
           Case{{"--fault", "delay=ten"},
                "bad --fault 'delay=ten': MS or MIN-MAX must be whole numbers of milliseconds "
                "from 0 to 3600000"},
           Case{{"--fault", "delay=5-"},
                "bad --fault 'delay=5-': MS or MIN-MAX must be whole numbers of milliseconds "
                "from 0 to 3600000"},
           Case{{"--fault", "delay=9-3"}, "bad --fault 'delay=9-3': MIN must not be more than MAX"},
           Case{{"--fault", "stall=10"}, "bad --fault 'stall=10': N:MS expected"},
           Case{{"--fault", "stall=0:10"}, "bad --fault 'stall=0:10': " + count},
           Case{{"--fault", "stall=10:3600001"}, "bad --fault 'stall=10:3600001': " + ms},
           Case{{"--fault", "hangup=x"}, "bad --fault 'hangup=x': " + count},
           Case{{"--fault", "hangup=5:1.5"}, "bad --fault 'hangup=5:1.5': " + ms},
           Case{{"--seed", "-1"},
                "bad --seed '-1': N must be a whole number from 0 to 18446744073709551615"},
           Case{{"--seed", "18446744073709551616"},
                "bad --seed '18446744073709551616': N must be a whole number from 0 to "
                "18446744073709551615"},
       }) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--", "true"});
    auto run = Run(arguments);
    EXPECT_EQ(ExitCode(*run), 125) << c.message;
    EXPECT_EQ(run->Err(), "gatewaysim-run: " + c.message + "\nTry 'gatewaysim-run --help'.\n");
    EXPECT_TRUE(Simulators().empty()) << c.message;
  }
}

TEST_F(RunTest, GoodFaultsAreTakenAndTheSeedIsSaid) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::string seedOne = "gatewaysim-run: faults on, seed 1\n";
  for (const Case& c : {
           Case{{}, ""},
           Case{{"--seed", "9"}, ""},
           Case{{"--fault", "<split=1"}, seedOne},
           Case{{"--fault", ">delay=5", "--fault", "delay=0-10"}, seedOne},
           Case{{"--fault", "drop=0", "--fault", "flip=1", "--fault", "noise=0.25"}, seedOne},
           Case{{"--fault", "flip=1.0", "--fault", "<stall=3:0"}, seedOne},
           Case{{"--fault", "<drop=.5", "--fault", "<noise=1e-3"}, seedOne},
           Case{{"--fault", "drop=1.", "--fault", "flip=25E-2", "--fault", "noise=0e-400"},
                seedOne},
           Case{{"--fault", "drop=0.001e+3"}, seedOne},
           // Below the least normal double, and not 0: strtod says ERANGE all the same.
           Case{{"--fault", "noise=1e-310"}, seedOne},
           Case{{"--seed", "18446744073709551615", "--fault", "drop=0.5"},
                "gatewaysim-run: faults on, seed 18446744073709551615\n"},
           Case{{"--fault", "hangup=5", "--fault", "<hangup=1:10"}, seedOne},
       }) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--", "true"});
    auto run = Run(arguments);
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " " + argument;
    EXPECT_EQ(ExitCode(*run), 0) << shown;
    EXPECT_EQ(run->Err(), c.err) << shown;
  }
}

}  // namespace
