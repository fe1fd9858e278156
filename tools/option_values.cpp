#include "tools/option_values.h"

#include <charconv>

bool ReadWholeNumber(std::string_view text, std::uint64_t least, std::uint64_t most,
                     std::uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::uint64_t read = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), read);
  if (failure != std::errc() || end != text.data() + text.size()) return false;
  if (read < least || read > most) return false;
  value = read;
  return true;
}

bool TakeName(const char* option, const char* value, std::string& into, std::string& error) {
  if (value == nullptr || *value == '\0') {
    error = std::string("option --") + option + " needs a value";
    return false;
  }
  into = value;
  return true;
}
