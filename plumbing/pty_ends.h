// A new pseudo-terminal pair: the master, the slave's name (the device a program opens), and,
// when asked, our own open of the slave, which keeps the pair from reading as hung up while no
// program holds it.
#pragma once

#include <string>

#include "plumbing/unique_fd.h"

struct PtyEnds {
  std::string slaveName;
  // The slave before the master, so that the master closes first when the pair goes, as the
  // pair's users always closed it: the line hangs up on whoever else has the slave open.
  UniqueFd slave;  // held only when asked for
  UniqueFd master;
};

enum class PtySlave {
  kNotOpened,
  kAsMade,  // opened, with the kernel's settings for a new terminal (cooked, echoing)
  kRaw,     // opened and set raw, without flow control: nothing echoed or changed
  kLine,    // opened and set as the gateway's line is (MakeLine)
};

// Both descriptors close on exec and are not our controlling terminal. False with `error`
// ("cannot make a pseudo-terminal: ...", "cannot open /dev/pts/N: ...", "cannot set up
// /dev/pts/N: ...") on failure, and then nothing is left open.
bool OpenPtyEnds(PtyEnds& ends, PtySlave slave, std::string& error);

// Raw and without flow control, as a line nobody has set up yet should be for a test or relay.
void MakeRaw(int terminal);

// Raw at the gateway's speed, 9600 baud 8N1, the receiver on, the modem lines ignored and no
// flow control: a program that opens the line and sets nothing (cat, dd, picocom --noinit)
// talks at the gateway's speed, not at the 38400 a new pseudo-terminal has. False when the
// settings did not take, with errno set.
bool MakeLine(int terminal);
