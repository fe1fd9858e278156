// Starting a child process: one fork, the child's set-up, and its exec, with the exec's failure
// reported back to the parent through a pipe that a successful exec closes empty. The child
// always starts with every signal at its default disposition and none blocked, whatever the
// parent had: a program we run must not inherit our ignored SIGINT or our handlers' masks.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// What the child does between fork and exec, in the order of the fields.
struct ChildPlan {
  bool newSession = false;       // setsid()
  int controllingTerminal = -1;  // a terminal to take as controlling terminal (newSession first)
  bool dieWithParent = false;    // SIGKILL when the parent thread that forked it ends
  bool endIfParentGone = false;  // end at once (127) if the parent has already gone
  std::vector<std::pair<int, int>> dup2s;  // {from, to}: `to` becomes a copy of `from`
  std::vector<int> closed;                 // descriptors to close after the dup2s
  std::vector<std::string> unsetEnvironment;
  std::vector<std::pair<std::string, std::string>> setEnvironment;
  // Runs in the child, last before the exec. With an empty `argv` it is the child's whole life:
  // the child ends (0) when it returns.
  std::function<void()> inChild;
  std::vector<std::string> argv;  // the program and its arguments; empty: no exec
  bool searchPath = false;        // look argv[0] up in PATH as a shell does (execvp)
  // Runs in the parent as soon as the child exists, before its exec has been heard of: for a
  // caller that must know the pid even while the child is still starting (to pass a signal on).
  std::function<void(long pid)> forked;
};

enum class ChildFailure {
  kNone,
  kPipe,  // the report pipe could not be made
  kFork,
  kExec,  // the child could not run argv[0]; it has been waited for
};

struct ChildStart {
  long pid = -1;  // the running child; -1 on any failure
  ChildFailure failure = ChildFailure::kNone;
  int error = 0;  // errno of the step that failed
};

ChildStart StartChild(const ChildPlan& plan);

// "cannot make a pipe: ..." or "cannot fork: ...", for a failure before the child ran.
std::string DescribeStartFailure(const ChildStart& start);
