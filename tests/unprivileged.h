// Running a program as an ordinary user. CI runs as root, and root passes the checks that stop
// everyone else (device permissions, tty exclusivity), so the cases where privilege matters drop
// to `nobody` for the program under test. Run by an ordinary user, the tests are unprivileged
// already and these change nothing.
#pragma once

#include <string>
#include <vector>

// `argv` run as nobody when we are root, else as it is.
std::vector<std::string> AsUnprivileged(std::vector<std::string> argv);

// Hands `path` to nobody when we are root.
void GiveToNobody(const std::string& path);

// A directory of its own, open for everyone to look into, removed with everything in it when
// the object goes: for copies of the programs that nobody may run, links and scratch files.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // `name` inside it.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // A copy of the program at `program`, runnable by anyone: the build tree may lie where nobody
  // cannot reach it.
  std::string CopyOfProgram(const std::string& program) const;
  // Points the link `name` at `target`, replacing what it pointed at in one step, as a udev
  // rule or socat's link= does when a device comes back.
  std::string Link(const std::string& name, const std::string& target) const;

 private:
  std::string path_;
};
