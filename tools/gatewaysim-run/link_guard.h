// The --link symlink, made for the run and removed after it however the run ends: a small
// guardian process of ours waits for our end (a pipe closing, which the kernel does even on
// SIGKILL) and then removes the link, if it is still the one we made. Told the command's process
// group, it also ends that group when we die while the command runs.
#pragma once

#include <string>

struct LinkGuard {
  std::string path;
  std::string target;  // what it points at now
  int pipe = -1;  // its write end; closing it lets the guardian remove the link
  long guardian = -1;
};

// Starts the guardian. Call it first, before anything else is open: it keeps nothing of ours.
bool StartLinkGuard(LinkGuard& guard, std::string& error);

// Makes `path` a link to `target`; refuses a path that exists. The guardian removes it at the end.
bool MakeGuardedLink(LinkGuard& guard, const std::string& path, const std::string& target,
                     std::string& error);

// Points the link made at `target` instead, in one step (a new link renamed over it), and tells
// the guardian first. False with `error` when it cannot; the link is then removed, so that it
// names no line that is gone.
bool RepointGuardedLink(LinkGuard& guard, const std::string& target, std::string& error);

// Removes the link now and ends the guardian.
void RemoveGuardedLink(LinkGuard& guard);

// The command runs in process group `group`: if we die before ForgetCommandGroup, the guardian
// ends it.
void GuardCommandGroup(const LinkGuard& guard, long group);

// The command has ended: its group is no longer the guardian's to end.
void ForgetCommandGroup(const LinkGuard& guard);
