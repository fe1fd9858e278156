/*
 * Reads each process's environ, comm and stat files under /proc, where one that has gone or cannot
 * be opened reads as empty text instead of failing.
 */
#include "tests/process_scan.h"

#include <filesystem>
#include <fstream>
#include <iterator>

std::vector<pid_t> AliveWithMarker(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only an all-digit name is a pid, so stoi below never meets an entry such as self.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string variables((std::istreambuf_iterator<char>(environ)),
                                std::istreambuf_iterator<char>());
    if (variables.find(marker) == std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    const char state = ProcessState(pid);
    if (state != '\0' && state != 'Z') found.push_back(pid);
  }
  return found;
}

std::string ProcessName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold a ')', so the last one counts: in "12 (a) b) S 1" the
  // state S is two places after it.
  const std::size_t after = line.rfind(')');
  return after != std::string::npos && line.size() > after + 2 ? line[after + 2] : '\0';
}
