// The daemon's reports on standard output.
#include "zlb/log/report.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace {

// Captures std::cout in a string stream for each test and restores the former buffer afterwards,
// before the stream is destroyed. The first test calls the report functions with made-up places
// and checks the exact text. The second goes through the macros, which supply the place
// themselves, and checks that a failed condition yields false and lets the caller go on.
class ZtReports : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::cout.rdbuf(out_.rdbuf()); }
  void TearDown() override { std::cout.rdbuf(saved_); }
  std::ostringstream out_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(ZtReports, EachReportWritesItsLines) {
  EXPECT_FALSE(zt::__zt_assert_failed("x", 12, "f"));
  EXPECT_FALSE(zt::__zt_warning_failed("no sensor"));
  EXPECT_FALSE(zt::__zt_warning_failed(std::string("no modem"), "m.cpp", 3, "probe"));
  zt::__zt_debug_msg("up", "s.cpp", 40, "start");
  zt::__zt_debug_msg(std::string("down"), "s.cpp", 41, "stop");
  EXPECT_EQ(out_.str(),
            "ASSERT FAILED: \tx:12 f(...)\n"
            "Warning: no sensor\n"
            "Warning: no modem\n"
            "Debug: \tup\n\ts.cpp:40 start(...)\n"
            "Debug: \tdown\n\ts.cpp:41 stop(...)\n");
}

int assert_line = 0;
int guarded(int* p) {
  int value = 0;
  // Holds the line of the assertion below, so nothing may come between them.
  assert_line = __LINE__ + 1;
  // The macro's value guards the access: a null p is reported, value stays 0 and the function
  // returns 1.
  if (ZT_ASSERT(p != nullptr)) value = *p;
  return value + 1;  // a failed assertion goes on with what follows
}

TEST_F(ZtReports, MacrosReportThePlaceAndGoOn) {
  int five = 5;
  EXPECT_EQ(guarded(&five), 6);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(guarded(nullptr), 1);
  EXPECT_EQ(out_.str(), std::string("ASSERT FAILED: \t") + __FILE__ + ":" + std::to_string(assert_line) +
                            " guarded(...)\n");

  out_.str("");
  EXPECT_TRUE(ZT_WARNING(true, "never"));
  // The macro passes four arguments and so picks the overload that takes a place, yet only the
  // message is printed.
  EXPECT_FALSE(ZT_WARNING(five > 9, std::string("five is small")));
  ZT_DEBUG_MSG(std::string("here"));
  const std::string place = std::string(__FILE__) + ":" + std::to_string(__LINE__ - 1);
  EXPECT_EQ(out_.str(), "Warning: five is small\nDebug: \there\n\t" + place + " TestBody(...)\n");
}

}  // namespace
