#include "protocol/hex_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The layouts as printf writes them, byte by byte: the model the one formatter must match.
std::string Printed(const std::vector<std::uint8_t>& bytes, const char* each, const char* between) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char cell[32];
    std::snprintf(cell, sizeof cell, each, bytes[i]);
    if (i > 0) text += between;
    text += cell;
  }
  return text;
}

// A byte's cell at its longest: 5 + 2 + 5, and 4 between.
constexpr HexLayout kWidest{"<<<<<", ">>>>>", "...."};

struct LayoutCase {
  const char* what;
  const HexLayout* layout;
  const char* each;  // printf's format for one byte
  const char* between;
};

const LayoutCase kLayouts[] = {
    {"pairs", &kHexPairs, "%02x", " "},
    {"run", &kHexRun, "%02x", ""},
    {"each spaced", &kHexEachSpaced, " %02x", ""},
    {"dump", &kHexDump, "0x%02x, ", ""},
    {"widest", &kWidest, "<<<<<%02x>>>>>", "...."},
};

TEST(HexText, EveryLayoutAsPrintfWritesIt) {
  // Every length up to past a few whole cells' copies, the last few bytes included, of bytes
  // that take every digit.
  for (const LayoutCase& c : kLayouts) {
    for (std::size_t size = 0; size <= 40; ++size) {
      std::vector<std::uint8_t> bytes(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 0xa5);
      std::string out = "head";
      AppendHex(bytes, *c.layout, out);
      EXPECT_EQ(out, "head" + Printed(bytes, c.each, c.between)) << c.what << ", " << size;
    }
  }
}

TEST(HexText, EveryByteValue) {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(HexPairs(bytes), Printed(bytes, "%02x", " "));
  std::string run;
  AppendHex(bytes, kHexRun, run);
  EXPECT_EQ(run.substr(0, 8), "00010203");
  EXPECT_EQ(run.substr(run.size() - 8), "fcfdfeff");
}

TEST(HexText, Pairs) {
  const unsigned char bytes[] = {0xa5, 0x00, 0x0f, 0x70};
  EXPECT_EQ(HexPairs(bytes, sizeof bytes), "a5 00 0f 70");
  EXPECT_EQ(HexPairs(bytes, 1), "a5");
  EXPECT_EQ(HexPairs(bytes, 0), "");
}

TEST(HexText, NumbersAsPrintfWritesThem) {
  struct NumberCase {
    unsigned value;
    int digits;
    const char* text;
  };
  const NumberCase cases[] = {
      {0, 2, "0x00"},
      {0x27, 2, "0x27"},
      {0xa5, 2, "0xa5"},
      {0xff, 2, "0xff"},
      {0, 4, "0x0000"},
      {0x12, 4, "0x0012"},
      {0xffff, 4, "0xffff"},
      {0x1234, 2, "0x1234"},
      {0, 0, "0x0"},
      {0xf, 1, "0xf"},
      {0xdeadbeef, 4, "0xdeadbeef"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(HexNumber(c.value, c.digits), c.text) << c.value << ", " << c.digits;
  }
}

}  // namespace
