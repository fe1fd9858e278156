#include "tools/gatewaysim-run/line/fault_parse.h"

#include <cerrno>
#include <cstdlib>

namespace {

// A fault is meant for a run, not for a day: an hour covers every wait a test needs.
constexpr long kMostMs = 3600000;
constexpr long kMostCount = 1000000000;

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool ParseWhole(const std::string& text, long least, long most, long& value) {
  if (!AllDigits(text) || text.size() > 10) return false;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed < least || parsed > most) return false;
  value = static_cast<long>(parsed);
  return true;
}

// A decimal floating constant from 0 to 1: "0", "1.0", "0.25", ".5", "1e-3". No sign, no hex,
// no inf or nan, which strtod alone would take; and none so small it reads as 0 (1e-400): a
// fault asked for is never quietly off.
bool ParseChance(const std::string& text, double& value) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - from;
  };
  std::size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  if (at != text.size()) return false;
  errno = 0;
  value = std::strtod(text.c_str(), nullptr);
  // ERANGE is also said of a value below the least normal double that is kept all the same
  // (1e-310): only one that reads as 0 is lost.
  const bool kept = errno == 0 || (errno == ERANGE && value > 0);
  return kept && value >= 0 && value <= 1;
}

const char* const kCountRule = "N must be a whole number from 1 to 1000000000";
const char* const kMsRule = "MS must be a whole number of milliseconds from 0 to 3600000";

// "N:MS" for stall, "N" or "N:MS" for hangup (`optionalMs`).
bool ParseCountAndMs(const std::string& value, bool optionalMs, Fault& fault, std::string& why) {
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos && !optionalMs) {
    why = "N:MS expected";
    return false;
  }
  if (!ParseWhole(value.substr(0, colon), 1, kMostCount, fault.count)) {
    why = kCountRule;
    return false;
  }
  fault.leastMs = -1;
  if (colon != std::string::npos &&
      !ParseWhole(value.substr(colon + 1), 0, kMostMs, fault.leastMs)) {
    why = kMsRule;
    return false;
  }
  fault.mostMs = fault.leastMs;
  return true;
}

// "MS" or "MIN-MAX", for delay.
bool ParsePause(const std::string& value, Fault& fault, std::string& why) {
  const std::size_t dash = value.find('-');
  const bool range = dash != std::string::npos;
  if (!ParseWhole(value.substr(0, dash), 0, kMostMs, fault.leastMs) ||
      (range && !ParseWhole(value.substr(dash + 1), 0, kMostMs, fault.mostMs))) {
    why = "MS or MIN-MAX must be whole numbers of milliseconds from 0 to 3600000";
    return false;
  }
  if (!range) fault.mostMs = fault.leastMs;
  if (fault.leastMs > fault.mostMs) {
    why = "MIN must not be more than MAX";
    return false;
  }
  return true;
}

bool ParseValue(const std::string& name, const std::string& value, Fault& fault, std::string& why) {
  const FaultKindRow* row = FindFaultKind(name);
  if (row == nullptr) {
    why = "no fault is called '" + name + "' (" + FaultKindNames() + ")";
    return false;
  }
  fault.kind = row->kind;
  switch (row->form) {
    case FaultValueForm::kCount:
      if (ParseWhole(value, 1, kMostCount, fault.count)) return true;
      why = kCountRule;
      return false;
    case FaultValueForm::kPause:
      return ParsePause(value, fault, why);
    case FaultValueForm::kChance:
      if (ParseChance(value, fault.chance)) return true;
      why = "P must be a probability from 0 to 1";
      return false;
    case FaultValueForm::kCountMaybeMs:
      return ParseCountAndMs(value, true, fault, why);
    case FaultValueForm::kCountAndMs:
      return ParseCountAndMs(value, false, fault, why);
  }
  return false;
}

}  // namespace

bool ParseFault(const std::string& text, Fault& fault, std::string& error) {
  fault = Fault{};
  std::string rest = text;
  if (!rest.empty() && (rest[0] == '>' || rest[0] == '<')) {
    fault.directions[0] = rest[0] == '<';
    fault.directions[1] = rest[0] == '>';
    rest.erase(0, 1);
  }
  const std::size_t equals = rest.find('=');
  std::string why;
  if (equals == std::string::npos || equals == 0) {
    why = "[>|<]NAME=VALUE expected";
  } else if (ParseValue(rest.substr(0, equals), rest.substr(equals + 1), fault, why)) {
    return true;
  }
  error = "bad --fault '" + text + "': " + why;
  return false;
}
