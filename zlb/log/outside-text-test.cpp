// The outside-text filter: what passes as it is and what is written as \xNN.
#include "zlb/log/outside-text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zt::qnv::log::outside_text;

TEST(OutsideText, PrintableAsciiPassesAndEverythingElseIsHex) {
  struct {
    std::string in;
    const char* out;
  } const cases[] = {
      {"", ""},
      {" 2.1.0 ~", " 2.1.0 ~"},
      // Printable marks pass, the backslash among them.
      {"a\\x1b\"'", "a\\x1b\"'"},
      // A screen clear and a forged log line.
      {"1.0\x1b[2J\nSYS: x", "1.0\\x1b[2J\\x0aSYS: x"},
      {"\r\t\x7f", "\\x0d\\x09\\x7f"},
      // A NUL inside the text, and octets above 0x7f (UTF-8 included).
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xff\xc3\xa9", "\\xff\\xc3\\xa9"},
  };
  for (auto const& c : cases) EXPECT_EQ(outside_text(c.in), c.out) << c.out;
}

TEST(OutsideText, EveryOctetComesOutPrintable) {
  for (int c = 0; c < 256; ++c) {
    const std::string out = outside_text(std::string(1, static_cast<char>(c)));
    for (char o : out) EXPECT_TRUE(o >= 0x20 && o <= 0x7e) << c;
    EXPECT_EQ(out.size(), c >= 0x20 && c <= 0x7e ? 1u : 4u) << c;
  }
}

}  // namespace
