// The kinds of fault --fault takes, each said once: its name, the form of its value and one
// line of what it does. The parser knows a kind by this table and --help lists it, so that a
// kind added here is taken and shown at once; the manual and the guide say the same kinds in
// full (a docs test holds them to --help).
#pragma once

#include <span>
#include <string>
#include <string_view>

enum class FaultKind { kSplit, kDelay, kDrop, kFlip, kNoise, kHangup, kStall };

// How a kind's value is written, each form read by one rule of the parser.
enum class FaultValueForm {
  kCount,         // N
  kPause,         // MS or MIN-MAX
  kChance,        // P
  kCountMaybeMs,  // N[:MS]
  kCountAndMs,    // N:MS
};

struct FaultKindRow {
  FaultKind kind;
  const char* name;  // as --fault takes it
  FaultValueForm form;
  const char* does;  // one line for --help, in the imperative as the options' lines are
};

// Every kind, in the order --help lists them and a mistake names them.
std::span<const FaultKindRow> FaultKinds();

// The kind called `name`; none (nullptr) for a name that is no kind's.
const FaultKindRow* FindFaultKind(std::string_view name);

// The value's form as --help and the errors write it: "N", "MS or MIN-MAX", "N[:MS]".
const char* FaultValueText(FaultValueForm form);

// The kinds' names, as a mistake lists them: "split, delay, drop, ...".
std::string FaultKindNames();

// The table as --help shows it, one line a kind, lined up with the options' own.
std::string FaultKindsHelp();
