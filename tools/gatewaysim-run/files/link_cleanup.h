// The --link symlink, made for the run and removed after it however the run ends: a small
// cleanup process of ours waits for our end (a pipe closing, which the kernel does even on
// SIGKILL) and then removes the link, if it is still the one we made. Told the command's process
// group, it also ends that group when we die while the command runs.
#pragma once

#include <atomic>
#include <string>

#include "plumbing/unique_fd.h"

struct LinkCleanup {
  std::string path;  // as the user gave it, for what we say
  // The folder the link is in, found once by walking `path`, and its name there: the link is
  // made, re-pointed and removed through these, never by `path` again, so that a part of the
  // path re-pointed later is not followed. The cleanup process has a copy of the folder.
  UniqueFd folder;
  std::string name;
  std::string target;  // what it points at now
  int pipe = -1;  // our end of a socket pair; closing it lets the cleanup process remove the link
  long process = -1;  // the cleanup process
  // The cleanup process ended before the run (killed by another): the run goes on without it, and
  // removes the link itself, but a death of ours would now leave the link and the command.
  std::atomic<bool> lost{false};
};

// Starts the cleanup process. Call it first, before anything else is open: it keeps nothing of
// ours.
bool StartLinkCleanup(LinkCleanup& cleanup, std::string& error);

// Makes `path` a link to `target`; refuses a path that exists, and one through a link of
// another user's in a folder anyone may write to ("will not follow <path>: ..."). The cleanup
// process removes it at the end.
bool MakeRunLink(LinkCleanup& cleanup, const std::string& path, const std::string& target,
                 std::string& error);

// Points the link made at `target` instead, in one step (a new link renamed over it), and tells
// the cleanup process first (if it is still there). False with `error` when it cannot; the link is
// then removed, so that it names no line that is gone.
bool RepointRunLink(LinkCleanup& cleanup, const std::string& target, std::string& error);

// Removes the link now (if it is still ours) and ends the cleanup process.
void RemoveRunLink(LinkCleanup& cleanup);

// The command runs in process group `group`: if we die before ForgetCommandGroup, the cleanup
// process ends it.
void CleanUpCommandGroup(LinkCleanup& cleanup, long group);

// The command has ended: its group is no longer the cleanup process's to end.
void ForgetCommandGroup(LinkCleanup& cleanup);
