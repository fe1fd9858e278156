// Opening a file the run writes (the --log trace, the --wire log, the --pcap capture, the
// --events record) in two steps: each is looked at, and only once every one of them has passed
// every rule is any of them emptied or made, so that a refused run leaves each as it found it.
// Paths are followed under the kernel's protected-symlinks rule whatever its sysctl says.
#pragma once

#include <span>
#include <string>

#include "plumbing/unique_fd.h"
#include "tools/gatewaysim-run/files/caller_descriptors.h"

// One output, as looked at and then taken.
struct Output {
  const char* option = "";  // "--log", "--wire", "--pcap", "--events"
  std::string path;         // as given; "-" for standard error
  std::string what;         // "the log", for what is said
  bool readBack = false;    // a file is opened to be read as well (the trace's ends are shown)
  // Text may share one descriptor with other text, in order, as a shell's 2>&1; a capture and
  // the event record share with nothing.
  bool mayShare = true;
  // What LookAtOutput found: what is there, open and not yet emptied; or the folder and the name
  // where it is to be made.
  UniqueFd fd;
  bool callers = false;  // `fd` is a copy of a descriptor the caller gave: nothing to empty
  int copied = -1;       // and which one
  UniqueFd folder;
  std::string name;
};

// Looks at `output.path` and fills in what it found; false with `error` when it is refused:
// - in a folder open to all (/tmp), a link is followed only when it is ours or the folder
//   owner's, for every part of the path ("will not follow <path>: ..."), and the last part is
//   opened as no link, so that one planted after the look is looked at too;
// - in such a folder, a file already there (of any type) only when it is ours or the folder
//   owner's, and a regular file only with one name ("will not write to <path>: another user's
//   file, or another name of a file, ...");
// - a FIFO that nobody reads ("<path> is a FIFO that nobody reads: start its reader first");
// - /dev/fd/N, /dev/stdout and the like only when the caller gave us N ("will not write to
//   <path>: descriptor N is not one gatewaysim-run was given");
// - a destination that its access mode or a write of nothing shows cannot be written
//   (/dev/full, a descriptor open for reading only).
bool LookAtOutput(Output& output, const CallerDescriptors& given, std::string& error);

// Empties what LookAtOutput found, or makes it: the descriptor to write, or -1 with `error`.
int TakeOutput(Output& output, std::string& error);

// "" when no two of `outputs` write the same file, else what to say: two descriptors of their
// own on one file (or FIFO) overwrite or cut into each other, and two names of one file yet to
// be made would be one file. Text written through one shared descriptor (--log and --wire both
// /dev/stdout) follows itself in order, as a shell's 2>&1.
std::string SameFileTwice(std::span<const Output* const> outputs);

// Whether `a` and `b` are one open file, or are, or will be, the same file.
bool SameFile(const Output& a, const Output& b, bool& shared);

// "" while `fd` can still be written, else why not: what a destination that failed after the
// start shows (a FIFO whose reader left, a device gone).
std::string WhyNotWritable(int fd);
