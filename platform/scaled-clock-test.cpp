// The simulated unit's faster clock: what ZT_CLOCK_SCALE texts ask for, and
// a scaled clock's time, sleeps and timed waits.
#include "platform/scaled-clock.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
namespace zp = zt::platform;

TEST(ScaledClock, OnlyNumbersAboveOneAskForAScale) {
  struct scale_case {
    const char* text;
    double factor;
  } cases[] = {
      {nullptr, 0}, {"", 0}, {"30", 30}, {"2.5", 2.5}, {"1", 0}, {"0.5", 0},
      {"-4", 0},    {"x", 0}, {"30x", 0}, {"inf", 0}, {"nan", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zp::parse_clock_scale(c.text), c.factor) << (c.text ? c.text : "(unset)");
}

TEST(ScaledClock, SleepsAreShortAndTimeRunsFaster) {
  zp::scaled_clock c(1000);
  zp::host_clock host;
  auto start = c.monotonic();
  auto real_start = host.monotonic();
  // Starts where the host's clock is: uptime stays a plausible uptime.
  EXPECT_LT(start - real_start, 1s);
  c.sleep(20s);
  auto real = host.monotonic() - real_start;
  EXPECT_GE(c.monotonic() - start, 20s);
  // Generous: 20 ms of real sleep, whatever the load of the machine.
  EXPECT_LT(real, 10s);
  // The wall clock is the host's.
  EXPECT_LE(std::abs(c.wall().tv_sec - host.wall().tv_sec), 1);
  EXPECT_TRUE(c.simulated());
}
