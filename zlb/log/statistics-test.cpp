// Statistics counters and their report texts, on a simulated clock.
#include "zlb/log/statistics.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zt::qnv::Statistics::Counter;
using zt::qnv::Statistics::TimestampCounter;

// Each test installs its own simulated clock and moves it by hand, so ages are exact and nothing
// has to wait. The counters read whichever clock is current at the moment of the call, both when
// they stamp and when they report. TearDown takes the clock out of use before clock_ is destroyed.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override { zt::platform::use_clock(&clock_); }
  void TearDown() override { zt::platform::use_clock(nullptr); }
  zt::platform::simulated_clock clock_;
};

TEST_F(Counters, PlainCounterReportsItsValue) {
  Counter c;
  EXPECT_EQ(c.ReportStr(false), "0");
  // The largest 32-bit value, which must not come out negative.
  c.value = 4294967295u;
  EXPECT_EQ(c.ReportStr(true), "4294967295");
}

TEST_F(Counters, ReportShowsTheAgeOfTheLastIncrement) {
  // The ages lie on both sides of each change of unit and of rounding. 10799 s is still minutes,
  // (10799 + 30) / 60 = 180, while 5 h 29 min gives (19740 + 1800) / 3600 = 5 and one minute more
  // gives 6.
  struct {
    std::chrono::seconds age;
    bool html;
    const char* text;
  } const cases[] = {
      {0s, false, "3 (0 sec)"},
      {90s, false, "3 (90 sec)"},
      {90s, true, "3 (90&nbsp;sec)"},
      {239s, false, "3 (239 sec)"},
      {240s, false, "3 (4 min)"},
      {2h, false, "3 (120 min)"},
      {2h, true, "3 (120&nbsp;min)"},
      {10799s, false, "3 (180 min)"},
      {10800s, false, "3 (3 hr)"},
      {5h, false, "3 (5 hr)"},
      {5h + 29min, true, "3 (5&nbsp;hr)"},
      {5h + 30min, false, "3 (6 hr)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // The clock runs on from case to case, so each takes a new counter whose age starts at its own
    // increments.
    TimestampCounter t;
    t.Increment();
    t.Increment();
    t.Increment();
    clock_.advance(c.age);
    EXPECT_EQ(t.TimeSinceIncrement(), static_cast<unsigned long>(c.age.count()));
    EXPECT_EQ(t.ReportStr(c.html), c.text);
  }
}

TEST_F(Counters, IncrementStampsAndClearResets) {
  TimestampCounter t;
  EXPECT_EQ(t.ReportStr(false), "0");
  t.Increment();
  // The simulated time has not moved since the increment, so this equals the stamp.
  const timespec wall = clock_.wall();
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_EQ(t.Timestamp().tv_sec, wall.tv_sec);
  clock_.advance(100s);
  t.Increment();  // the age counts from the latest increment
  clock_.advance(5s);
  EXPECT_EQ(t.ReportStr(false), "2 (5 sec)");
  t.Clear();
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.Timestamp().tv_sec, 0);
  EXPECT_EQ(t.ReportStr(false), "0");
}

TEST_F(Counters, StepOfTheWallClockLeavesTheAgeAlone) {
  TimestampCounter t;
  t.Increment();
  clock_.advance(60s);
  timespec back = clock_.wall();
  // An age taken from the wall clock would now be 60 - 3600 = -3540 seconds.
  back.tv_sec -= 3600;  // as SNTP might set it
  clock_.set_wall(back);
  EXPECT_EQ(t.ReportStr(false), "1 (60 sec)");
}

TEST_F(Counters, LongAgesStayWithin34Characters) {
  TimestampCounter t;
  for (int i = 0; i < 3; ++i) t.Increment();
  // 24 * 365 * 30 = 262800 hours, the largest age tried here.
  clock_.advance(std::chrono::hours(24 * 365 * 30));
  EXPECT_LE(t.ReportStr(true).size(), 34u);
  EXPECT_EQ(t.ReportStr(true), "3 (262800&nbsp;hr)");
}

}  // namespace
