// The line's settings on POSIX: one mapping per setting onto termios, the one get-modify-set,
// and the settings kept for the line, which a line that comes back is given whole.
#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "serial/serial.h"

// The steps of setting a line up, in the order a program takes them.
enum class SettingStep : std::uint8_t { Line, Handshake, ReadTimeouts };

// What the line is to have: the settings last asked for (read back and matched, where the line
// took them), and which steps asked for them.
struct KeptSettings {
  termios settings{};
  bool asked[3] = {false, false, false};
};

bool Store(CSerial::Baudrate baudrate, termios& settings);
bool Store(CSerial::DataBits dataBits, termios& settings);
bool Store(CSerial::Parity parity, termios& settings);
bool Store(CSerial::StopBits stopBits, termios& settings);
bool Store(CSerial::Handshake handshake, termios& settings);
bool Store(CSerial::ReadTimeout timeout, termios& settings);
void MakeRaw(termios& settings);

// Starts the kept settings from what the line has now, made raw, and gives the line that: raw
// belongs to opening, so that no byte is echoed or changed once the line is ours. 0, or errno.
int TakeRaw(int fd, KeptSettings& kept);
// Applies one step's change to the line (fd < 0: the line is away, so to the kept settings
// only), reads it back and keeps it: 0, EINVAL when the line did not take it, or errno.
int ApplyStep(int fd, KeptSettings& kept, SettingStep step,
              const std::function<bool(termios&)>& modify);
// Gives the line every kept setting again, quietly, if any of them no longer holds.
void GiveBackIfChanged(int fd, const KeptSettings& kept);
// Gives a line that came back every kept setting at once; returns the code of each step that
// asked for settings the line did not take.
std::vector<std::int32_t> ApplyKept(int fd, const KeptSettings& kept);
