// A request line as --serve reads it, string by string: every escape JSON has, and each way a
// string can be cut short or mistaken, told as the one mistake a client can act on.
#include "tools/gatewaysim-run/run/request_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* line;
  Request request;
  const char* mistake;
};

TEST(RequestLine, StringsAreReadWithEveryEscapeAndNoOther) {
  const Case cases[] = {
      {R"({"request": "sync"})", Request::kSync, ""},
      {R"({"request": "s\u0079nc"})", Request::kSync, ""},
      {R"({"re\u0071uest": "stop"})", Request::kStop, ""},
      {R"({"x": "\"\\\/\b\f\n\r\t", "request": "stop"})", Request::kStop, ""},
      {R"({"x": "\u00E9\uD83D\uDE00", "request": "sync"})", Request::kSync, ""},
      {R"({"request": "sync\n"})", Request::kMistake, "unknown request \"sync\\n\": sync or stop"},
      {R"({"request": "\u00e9"})", Request::kMistake, "unknown request \"\\u00e9\": sync or stop"},
      {R"({"request": "sy\q"})", Request::kMistake, "the line is not JSON"},
      {R"({"request": "\u12"})", Request::kMistake, "the line is not JSON"},
      {R"({"request": "\u12zz"})", Request::kMistake, "the line is not JSON"},
      {R"({"request": "sync\)", Request::kMistake, "the line is not JSON"},
      {R"({"request": "sync)", Request::kMistake, "the line is not JSON"},
      {"{\"request\": \"sy\tnc\"}", Request::kMistake, "the line is not JSON"},
  };
  for (const Case& one : cases) {
    const RequestLine read = ReadRequestLine(one.line);
    EXPECT_EQ(read.request, one.request) << one.line;
    EXPECT_EQ(read.mistake, one.mistake) << one.line;
  }
}

}  // namespace
