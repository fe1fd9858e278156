#include "tools/gatewaysim-run/run/request_line.h"

#include <charconv>
#include <optional>
#include <string>

#include "plumbing/json_text.h"

namespace {

// Deeper than any request needs, shallow enough for the stack.
constexpr int kDeepest = 64;

// A string's text as written between its quotes, its escapes undone as far as a name of ours
// can hold: "s\u0079nc" is "sync". An escape of anything outside ASCII is kept as written,
// since no name of ours has one.
std::string Unescaped(std::string_view written) {
  std::string text;
  for (std::size_t at = 0; at < written.size(); ++at) {
    if (written[at] != '\\' || at + 1 >= written.size()) {
      text += written[at];
      continue;
    }
    const char escaped = written[++at];
    const std::string_view simple = "\"\\/bfnrt";
    const std::string_view meant = "\"\\/\b\f\n\r\t";
    if (const std::size_t which = simple.find(escaped); which != simple.npos) {
      text += meant[which];
    } else if (unsigned code = 0;
               escaped == 'u' && at + 4 < written.size() &&
               std::from_chars(written.data() + at + 1, written.data() + at + 5, code, 16).ptr ==
                   written.data() + at + 5 &&
               code < 0x80) {
      text += static_cast<char>(code);
      at += 4;
    } else {
      text += '\\';
      text += escaped;
    }
  }
  return text;
}

// A JSON text read by recursive descent: only whether it is well formed, and the top-level
// object's "request" member, are kept.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Reads the whole text as one value; false when it is not JSON.
  bool ReadAll() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

  bool TopIsObject() const { return topIsObject_; }
  // Whether the top-level object has a "request" member; its text as written between its
  // quotes when it is a string (the first, if there are two).
  bool HasRequest() const { return hasRequest_; }
  const std::optional<std::string_view>& RequestMember() const { return request_; }

 private:
  bool Value(int depth) {
    if (depth > kDeepest || at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (depth == 0) topIsObject_ = c == '{';
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') return String(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    return Word("true") || Word("false") || Word("null");
  }

  bool Object(int depth) {
    ++at_;
    SkipSpace();
    if (Take('}')) return true;
    for (;;) {
      SkipSpace();
      std::string_view key;
      if (!String(&key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      const std::size_t valueAt = at_;
      if (!Value(depth + 1)) return false;
      if (depth == 0 && Unescaped(key) == "request" && !hasRequest_) {
        hasRequest_ = true;
        if (text_[valueAt] == '"') request_ = text_.substr(valueAt + 1, at_ - valueAt - 2);
      }
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Array(int depth) {
    ++at_;
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      SkipSpace();
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  // A string; its text between the quotes, as written, in `inside`.
  bool String(std::string_view* inside) {
    if (!Take('"')) return false;
    const std::size_t from = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        if (inside != nullptr) *inside = text_.substr(from, at_ - from);
        ++at_;
        return true;
      }
      if (c < 0x20 || (c == '\\' && !Escape())) return false;
      ++at_;
    }
    return false;
  }

  // An escape in a string, from its backslash to its last character.
  bool Escape() {
    if (++at_ >= text_.size()) return false;
    const char escaped = text_[at_];
    if (escaped != 'u') {
      return std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos;
    }
    for (int i = 1; i <= 4; ++i) {
      if (at_ + i >= text_.size() || !IsHex(text_[at_ + i])) return false;
    }
    at_ += 4;
    return true;
  }

  bool Number() {
    Take('-');
    if (Take('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Digits() {
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > from;
  }

  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  void SkipSpace() {
    while (at_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) {
      ++at_;
    }
  }

  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool topIsObject_ = false;
  bool hasRequest_ = false;
  std::optional<std::string_view> request_;
};

RequestLine Mistake(std::string mistake) {
  return RequestLine{Request::kMistake, std::move(mistake)};
}

}  // namespace

RequestLine ReadRequestLine(std::string_view line) {
  if (line.size() > kLongestRequest) return Mistake("the line is longer than 64 KiB");
  if (!IsUtf8(line)) return Mistake("the line is not UTF-8");
  JsonReader reader(line);
  if (!reader.ReadAll()) return Mistake("the line is not JSON");
  if (!reader.TopIsObject()) return Mistake("the line is not a JSON object");
  if (!reader.HasRequest()) return Mistake("the object has no \"request\"");
  if (!reader.RequestMember()) return Mistake("\"request\" is not a string");
  const std::string request = Unescaped(*reader.RequestMember());
  if (request == "sync") return RequestLine{Request::kSync, ""};
  if (request == "stop") return RequestLine{Request::kStop, ""};
  return Mistake("unknown request \"" + std::string(*reader.RequestMember()) + "\": sync or stop");
}
