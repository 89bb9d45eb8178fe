// A faster clock for the simulated unit: with ZT_CLOCK_SCALE=N in the
// daemon's environment, its monotonic clock runs N times faster than the
// host's and its sleeps and timed waits are N times shorter, so that system
// tests see the daemon's long periods (30 s feeds, 10 s passes) in a fraction
// of the time. The wall clock is the host clock's, offset and set as
// platform/clock.h says. Unset, empty, or any value that is not a number
// above 1 leaves the host clock as it is.
#pragma once

#include "platform/clock.h"

namespace zt::platform {

inline constexpr const char* CLOCK_SCALE_VARIABLE = "ZT_CLOCK_SCALE";

class scaled_clock : public clock {
 public:
  // Starts at the host's monotonic time now.
  explicit scaled_clock(double factor);
  std::chrono::nanoseconds monotonic() override;
  timespec wall() override;
  bool set_wall(timespec t) override;
  void sleep(std::chrono::nanoseconds d) override;
  // Timed waits follow monotonic(), as on a test clock.
  bool simulated() const override { return true; }

  double factor() const { return factor_; }

 private:
  host_clock host_;
  const double factor_;
  const std::chrono::nanoseconds origin_;
};

// The factor a ZT_CLOCK_SCALE text asks for; 0 when it asks for none.
double parse_clock_scale(const char* text);

// The clock used while no other is installed: a scaled clock when the
// environment asks for one at the first use, otherwise the host clock given.
clock& environment_clock(clock& host);

}  // namespace zt::platform
