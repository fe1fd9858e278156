#include "tests/tshark.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "plumbing/unique_fd.h"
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
  // Always as an ordinary user, whose WIRESHARK_PLUGIN_DIR tshark honours (root's it ignores):
  // an empty folder, so that a copy of the dissector installed in the global plugins folder is
  // never loaded before the repository's. `unprivileged` asks for what is now always done.
  static_cast<void>(unprivileged);
  const std::filesystem::path own = std::filesystem::path(home) / "tshark";
  std::filesystem::create_directories(own / "plugins");
  // Copies nobody can read wherever the clone is (a home of root's is closed to others).
  const std::string script = (own / "gatewaysim.lua").string();
  std::filesystem::copy_file(dissector, script, std::filesystem::copy_options::overwrite_existing);
  for (const auto& path : {own, own / "plugins"}) chmod(path.c_str(), 0755);
  chmod(script.c_str(), 0644);
  std::vector<std::string> argv = {TSHARK_EXE, "-X", "lua_script:" + script};
  // The capture on standard input, opened here: nobody need not be able to read it.
  UniqueFd capture;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-r" && i + 1 < args.size() && args[i + 1] != "-") {
      capture.Reset(::open(args[i + 1].c_str(), O_RDONLY | O_CLOEXEC));
      argv.insert(argv.end(), {"-r", "-"});
      ++i;
    } else {
      argv.push_back(args[i]);
    }
  }
  ChildOptions options = ChildOptions()
                             .Set("HOME", home)
                             .Set("XDG_CONFIG_HOME", home + "/.config")
                             .Set("WIRESHARK_PLUGIN_DIR", (own / "plugins").string())
                             .Set("LC_ALL", "C.UTF-8")
                             .Set("TZ", "UTC");
  options.stdinFd = capture.Get();
  ChildProcess tshark(AsUnprivileged(argv), options);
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
