#include "tools/gatewaysim-run/line/fault_kinds.h"

#include <algorithm>

namespace {

// The kinds' order is the one a mistake has always listed them in; a new kind goes last.
constexpr FaultKindRow kKinds[] = {
    {FaultKind::kSplit, "split", FaultValueForm::kCount,
     "deliver in pieces of at most N bytes, 2 ms apart"},
    {FaultKind::kDelay, "delay", FaultValueForm::kPause,
     "hold each piece MS ms (MIN to MAX, drawn for each)"},
    {FaultKind::kDrop, "drop", FaultValueForm::kChance, "lose each byte with probability P"},
    {FaultKind::kFlip, "flip", FaultValueForm::kChance,
     "flip one random bit of each byte with probability P"},
    {FaultKind::kNoise, "noise", FaultValueForm::kChance,
     "insert a random byte before each with probability P"},
    {FaultKind::kHangup, "hangup", FaultValueForm::kCountMaybeMs,
     "hang up the host's line after N bytes, back in MS ms"},
    {FaultKind::kStall, "stall", FaultValueForm::kCountAndMs,
     "after N bytes, deliver nothing for MS ms"},
};

// Where an option's words start in --help: two spaces, the option, its value, padded.
constexpr std::size_t kHelpColumn = 27;

}  // namespace

std::span<const FaultKindRow> FaultKinds() {
  return kKinds;
}

const FaultKindRow* FindFaultKind(std::string_view name) {
  for (const FaultKindRow& row : kKinds) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

const char* FaultValueText(FaultValueForm form) {
  switch (form) {
    case FaultValueForm::kCount:
      return "N";
    case FaultValueForm::kPause:
      return "MS or MIN-MAX";
    case FaultValueForm::kChance:
      return "P";
    case FaultValueForm::kCountMaybeMs:
      return "N[:MS]";
    case FaultValueForm::kCountAndMs:
      return "N:MS";
  }
  return "";
}

std::string FaultKindNames() {
  std::string names;
  for (const FaultKindRow& row : kKinds) {
    if (!names.empty()) names += ", ";
    names += row.name;
  }
  return names;
}

std::string FaultKindsHelp() {
  std::string text;
  for (const FaultKindRow& row : kKinds) {
    std::string line = std::string("  ") + row.name + "=" + FaultValueText(row.form);
    line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
    text += line + row.does + "\n";
  }
  return text;
}
