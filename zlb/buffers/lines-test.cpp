// The lines taken off a buffer: every line end, zero bytes, and the last
// line at the end of input.
#include "zlb/buffers/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace zq = zt::qnv;

TEST(ReadLine, TakesOneLineAtATime) {
  struct Case {
    std::string buffer;
    bool taken;
    std::string line, rest;
  };
  const Case cases[] = {
      {"ab\r\ncd", true, "ab", "cd"},
      {"ab\n\rcd", true, "ab", "cd"},
      {"ab\ncd\r", true, "ab", "cd\r"},
      {"ab\r\rcd", true, "ab", "\rcd"},  // two carriage returns are two line ends
      {"ab", false, "", "ab"},
      {"\n\nx", true, "", "\nx"},
      {std::string("\0\0ab\n", 5), true, "ab", ""},
      {std::string("a\0b\ncd", 6), true, std::string("a\0b", 3), "cd"},
      {std::string("\0\0", 2), false, "", ""},
      {"\r\n", true, "", ""},
  };
  for (const Case& c : cases) {
    std::string buffer = c.buffer, line;
    EXPECT_EQ(zq::read_line(buffer, line), c.taken) << testing::PrintToString(c.buffer);
    if (c.taken) {
      EXPECT_EQ(line, c.line) << testing::PrintToString(c.buffer);
    }
    EXPECT_EQ(buffer, c.rest) << testing::PrintToString(c.buffer);
  }
  std::string buffer = "ab", line;
  EXPECT_FALSE(zq::read_line_until_eof(false, buffer, line));
  EXPECT_TRUE(zq::read_line_until_eof(true, buffer, line));
  EXPECT_EQ(line, "ab");
  EXPECT_EQ(buffer, "");
  EXPECT_FALSE(zq::read_line_until_eof(true, buffer, line));
  buffer = "x\ny";
  EXPECT_TRUE(zq::read_line_until_eof(true, buffer, line));
  EXPECT_EQ(line, "x");
}

}  // namespace
