#include "plumbing/json_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>

namespace {

struct Utf8Case {
  const char* what;
  std::string text;
  bool utf8;
};

TEST(JsonText, TellsUtf8FromWhatIsNot) {
  const Utf8Case cases[] = {
      {"ascii", "/dev/pts/3", true},
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"empty", "", true},
      {"a lone continuation", "a\x80", false},
      {"a cut-off sequence", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a Latin-1 byte", "/tmp/\xe9", false},
      {"0xff", "\xff", false},
  };
  for (const Utf8Case& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.what;
}

TEST(JsonText, QuotesAndEscapes) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(JsonString("\n\r\t"), "\"\\n\\r\\t\"");
  EXPECT_EQ(JsonString(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\\u007f\"");
  EXPECT_EQ(JsonString(std::string("a\0b", 3)), "\"a\\u0000b\"");
  EXPECT_EQ(JsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

// Every byte JSON does not let a string carry as itself, and the few it does that must not be
// left alone: exact text, byte for byte.
TEST(JsonText, EscapesEveryControlCharacter) {
  const char* const shortEscapes[0x20] = {
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, "\\t",   "\\n",   nullptr, nullptr, "\\r",   nullptr, nullptr,
  };
  for (int byte = 0; byte < 0x20; ++byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
    const char* expected = shortEscapes[byte] != nullptr ? shortEscapes[byte] : escaped;
    EXPECT_EQ(JsonString(std::string(1, static_cast<char>(byte))),
              std::string("\"") + expected + "\"")
        << byte;
  }
  EXPECT_EQ(JsonString("\x7f"), "\"\\u007f\"");
  EXPECT_EQ(JsonString("\""), "\"\\\"\"");
  EXPECT_EQ(JsonString("\\"), "\"\\\\\"");
  EXPECT_EQ(JsonString("/ ~"), "\"/ ~\"");
  EXPECT_EQ(JsonString(""), "\"\"");
}

// Text beyond ASCII goes as it is: JSON is UTF-8, and a reader takes it whole.
TEST(JsonText, KeepsUtf8AsItIs) {
  EXPECT_EQ(JsonString("\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9\t"),
            "\"\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9\\t\"");
}

TEST(JsonText, Readings) {
  const Reading readings[] = {{1, 100}, {255, -32768}, {0, 32767}};
  EXPECT_EQ(JsonReadings(readings),
            "[{\"channel\":1,\"value\":100},{\"channel\":255,\"value\":-32768},"
            "{\"channel\":0,\"value\":32767}]");
  EXPECT_EQ(JsonReadings(std::span(readings, 1)), "[{\"channel\":1,\"value\":100}]");
  EXPECT_EQ(JsonReadings({}), "[]");
}

// The tools' JSON shows bytes with the codec's one formatter.
TEST(JsonText, HexPairs) {
  const unsigned char bytes[] = {0xa5, 0x00, 0x0f, 0x70};
  EXPECT_EQ(HexPairs(bytes, sizeof bytes), "a5 00 0f 70");
}

}  // namespace
