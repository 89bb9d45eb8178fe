// The library's reports on standard output.
#include "zlb/dump/report.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace {

// Each test gives std::cout the buffer of a string stream, lets the reports write, and compares
// the captured text with the expected lines. SetUp keeps the former buffer and TearDown puts it
// back while out_ still exists, so std::cout is not left with a destroyed buffer. The direct calls
// check the formats, the macros also the values they yield.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::cout.rdbuf(out_.rdbuf()); }
  void TearDown() override { std::cout.rdbuf(saved_); }
  std::ostringstream out_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(Reports, EachReportWritesItsLines) {
  EXPECT_FALSE(zlb::__zlb_assert_failed("x", 12, "f"));
  EXPECT_FALSE(zlb::__zlb_warning_failed("low memory"));
  EXPECT_FALSE(zlb::__zlb_warning_failed(std::string("queue full")));
  zlb::__zlb_debug_msg("started", "y.cpp", 7, "g");
  zlb::__zlb_debug_msg(std::string("stopped"), "y.cpp", 8, "h");
  EXPECT_EQ(out_.str(),
            "ASSERT FAILED: \tx:12 f(...)\n"
            "Warning: low memory\n"
            "Warning: queue full\n"
            "Debug: \tstarted\n\ty.cpp:7 g(...)\n"
            "Debug: \tstopped\n\ty.cpp:8 h(...)\n");
}

int assert_line = 0;
int checked(int value, int* reached) {
  // __LINE__ + 1 names the line of the assertion, so the two lines must stay adjacent.
  assert_line = __LINE__ + 1;
  ZLB_ASSERT(value > 0);
  *reached = value;  // a failed assertion goes on with what follows
  return value;
}

TEST_F(Reports, MacrosReportThePlaceAndGoOn) {
  int reached = 0;
  EXPECT_EQ(checked(5, &reached), 5);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(checked(-1, &reached), -1);
  EXPECT_EQ(reached, -1);
  EXPECT_EQ(out_.str(), std::string("ASSERT FAILED: \t") + __FILE__ + ":" + std::to_string(assert_line) + " checked(...)\n");

  // Empties the capture, or the assertion's text would precede the lines compared below.
  out_.str("");
  EXPECT_TRUE(ZLB_WARNING(1 + 1 == 2, "never"));
  EXPECT_FALSE(ZLB_WARNING(false, "table full"));
  ZLB_DEBUG_MSG("here");
  // Must directly follow the debug message, whose line is __LINE__ - 1.
  std::string debug_line = std::string("\t") + __FILE__ + ":" + std::to_string(__LINE__ - 1) + " TestBody(...)\n";
  EXPECT_EQ(out_.str(), "Warning: table full\nDebug: \there\n" + debug_line);
}

}  // namespace
