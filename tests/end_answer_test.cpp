// The served line's word of the simulator's end: one JSON object a line, whatever bytes the
// trace it carries holds.
#include "tools/gatewaysim-run/run/end_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EndCase {
  const char* name;
  std::string trace;
  std::string field;  // what follows "message" in the answer
};

TEST(EndAnswer, CarriesTheTraceAsUtf8Json) {
  const EndCase cases[] = {
      {"no trace", "", ""},
      {"plain", "gatewaysim-run: the simulator's trace is empty\n",
       ", \"trace\": \"gatewaysim-run: the simulator's trace is empty\\n\""},
      {"escaped", "a \"b\" \\ c\td\x01", ", \"trace\": \"a \\\"b\\\" \\\\ c\\td\\u0001\""},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       ", \"trace\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"stray bytes",
       "a\xff"
       "b\x80",
       ", \"trace\": \"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},
      {"cut character", "x\xe2\x82", ", \"trace\": \"x\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong", "\xc0\xaf", ", \"trace\": \"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate", "\xed\xa0\x80", ", \"trace\": \"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const EndCase& c : cases) {
    EXPECT_EQ(EndAnswer(139, "the simulator was killed by signal 11 (Segmentation fault)", c.trace),
              "{\"simulator\": \"ended\", \"status\": 139, \"message\": \"the simulator was "
              "killed by signal 11 (Segmentation fault)\"" +
                  c.field + "}\n")
        << c.name;
  }
}

}  // namespace
