// Opening a file the run writes (the --log trace, the --wire log), created or emptied, under the
// kernel's protected-symlinks rule whatever its sysctl says.
#pragma once

#include <span>
#include <string>

// Opens `path` with `access` (O_RDWR or O_WRONLY), creating or truncating it: the descriptor,
// or -1 with `error` saying why ("cannot open <what> <path>: ..."). In a folder open to all
// (/tmp), a link is followed only when it is ours or the folder owner's, or another user could
// have us truncate a file of ours; that holds for every part of the path, and the last is opened
// as no link, so that one planted after the look is looked at too. A file already there in such
// a folder is emptied only when it is ours (or the folder owner's) and has no other name ("will
// not write to <path>: another user's file, or another name of a file, ..."). A FIFO that
// nobody reads is refused at once ("<path> is a FIFO that nobody reads: start its reader first").
int OpenOutputFile(const std::string& path, int access, const std::string& what,
                   std::string& error);

// One of the files a run writes, as opened.
struct OpenedOutput {
  const char* option;  // "--log", "--wire", "--pcap"
  const std::string* path;
  int fd = -1;
  bool text = true;  // a capture is no text: nothing may be written between its blocks
};

// "" when no two of `outputs` write the same file, else what to say: two descriptors of their
// own on one file (or FIFO) overwrite or cut into each other. Text written through one shared
// descriptor (--log and --wire both /dev/stdout) follows itself in order, as a shell's 2>&1.
std::string SameFileTwice(std::span<const OpenedOutput> outputs);
