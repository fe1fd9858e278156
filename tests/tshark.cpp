/*
 * Runs tshark as a child process and hands back its exit code, output and error text. TsharkFields
 * builds an argument list on top of Tshark and turns a non-zero exit code or any remaining error
 * text into a test failure.
 */
#include "tests/tshark.h"

#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/unprivileged.h"

namespace {

const std::string kRootWarning =
    "Running as user \"root\" and group \"root\". This could be dangerous.\n";

std::string WithoutRootWarning(std::string err) {
  // Every copy of the warning goes, not just the first; what is left is tshark's own complaint, or
  // empty.
  for (std::size_t at; (at = err.find(kRootWarning)) != std::string::npos;) {
    err.erase(at, kRootWarning.size());
  }
  return err;
}

}  // namespace

TsharkRun Tshark(const std::vector<std::string>& args, const std::string& home, bool unprivileged,
                 const std::string& dissector) {
  std::vector<std::string> argv = {TSHARK_EXE, "-X", "lua_script:" + dissector};
  argv.insert(argv.end(), args.begin(), args.end());
  // Wrapped last, once the list is complete, since the prefix must stand in front of the whole
  // command.
  if (unprivileged) argv = AsUnprivileged(argv);
  ChildProcess tshark(argv, ChildOptions()
                                .Set("HOME", home)
                                .Set("XDG_CONFIG_HOME", home + "/.config")
                                .Set("LC_ALL", "C.UTF-8")
                                .Set("TZ", "UTC"));
  // Both streams are read to their end before the exit code is asked for, so the copies below are
  // whole.
  tshark.ReadUntilClosed(60s);
  TsharkRun run;
  run.exitCode = ExitCode(tshark, 10s);
  run.out = tshark.Out();
  run.err = WithoutRootWarning(tshark.Err());
  return run;
}

std::string TsharkFields(const std::string& capture, const std::vector<std::string>& fields,
                         const std::string& home, const std::string& filter) {
  std::vector<std::string> args = {"-r", capture, "-T", "fields"};
  if (!filter.empty()) args.insert(args.end(), {"-Y", filter});
  for (const std::string& field : fields) args.insert(args.end(), {"-e", field});
  const TsharkRun run = Tshark(args, home);
  // EXPECT rather than ASSERT: the output is still returned after a failure, so the caller's own
  // comparison runs too.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "") << "tshark said something: is another copy of the dissector installed?";
  return run.out;
}
