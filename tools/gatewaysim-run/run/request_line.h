// A request to the served line: one JSON object on one line of our standard input, such as
// {"request": "sync"}. Read whole, as JSON, so that a line a client got wrong is told as such
// rather than half-understood.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest line read as a request; a longer one is a mistake, not memory.
constexpr std::size_t kLongestRequest = 64 * 1024;

enum class Request { kSync, kStop, kMistake };

struct RequestLine {
  Request request = Request::kMistake;
  std::string mistake;  // what is wrong with it, for the answer's "error"; UTF-8
};

// What `line` (its line end taken off) asks for.
RequestLine ReadRequestLine(std::string_view line);
