#include "tools/gatewaysim-run/run/end_answer.h"

#include <string_view>

#include "plumbing/json_text.h"

namespace {

// How many bytes the character that `lead` starts takes, if it is well formed.
std::size_t CharacterSize(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 1;
}

// `text` with each byte that does not begin a well-formed character replaced by U+FFFD, as a
// reader that decodes with replacement would show it.
std::string AsUtf8(std::string_view text) {
  if (IsUtf8(text)) return std::string(text);
  std::string fit;
  fit.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view character =
        text.substr(at, CharacterSize(static_cast<unsigned char>(text[at])));
    if (IsUtf8(character)) {
      fit += character;
      at += character.size();
    } else {
      fit += "\xef\xbf\xbd";
      ++at;
    }
  }
  return fit;
}

}  // namespace

std::string EndAnswer(int status, const std::string& message, const std::string& trace) {
  std::string answer = "{\"simulator\": \"ended\", \"status\": " + std::to_string(status) +
                       ", \"message\": " + JsonString(message);
  if (!trace.empty()) answer += ", \"trace\": " + JsonString(AsUtf8(trace));
  return answer + "}\n";
}
