/*
 * Prefixes commands with setpriv, hands files over to uid 65534, and keeps a temporary directory
 * in which copies and links are made. The first two act only when the effective uid is 0.
 */
#include "tests/unprivileged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr uid_t kNobody = 65534;

bool Root() {
  return geteuid() == 0;
}

}  // namespace

std::vector<std::string> AsUnprivileged(std::vector<std::string> argv) {
  if (!Root()) return argv;
  // Supplementary groups are cleared too, or root's would survive the change of uid. The closing
  // "--" keeps setpriv from taking the program's options as its own.
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return argv;
}

void GiveToNobody(const std::string& path) {
  if (Root() && chown(path.c_str(), kNobody, kNobody) != 0) {
    throw std::runtime_error("chown " + path + " failed");
  }
}

ScratchDir::ScratchDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "gatewaysim-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // mkdtemp creates the directory with mode 0700, which would shut nobody out.
  chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all does not throw for a file it cannot delete; an exception leaving
  // a destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::CopyOfProgram(const std::string& program) const {
  const std::string copy = *this / std::filesystem::path(program).filename().string();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);
  return copy;
}

std::string ScratchDir::Link(const std::string& name, const std::string& target) const {
  const std::string link = *this / name;
  const std::string fresh = link + ".new";
  std::filesystem::remove(fresh);
  std::filesystem::create_symlink(target, fresh);
  // rename swaps the link atomically, so `name` is never missing in between; create_symlink
  // straight onto an existing link would fail.
  std::filesystem::rename(fresh, link);
  return link;
}
