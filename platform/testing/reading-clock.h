// A simulated clock on which every reading of the monotonic time takes the
// time given: code that reads the clock as it works (a script engine at each
// statement) sees its own run time pass, with no wall time spent. With
// auto_advance, sleeps move it as well (simulated_clock).
#pragma once

#include <chrono>

#include "platform/clock.h"

namespace zt::platform::testing {

class reading_clock : public simulated_clock {
 public:
  explicit reading_clock(bool auto_advance = false) : simulated_clock(auto_advance) {}
  std::chrono::nanoseconds monotonic() override {
    advance(per_reading);
    return simulated_clock::monotonic();
  }
  std::chrono::nanoseconds per_reading{0};
};

}  // namespace zt::platform::testing
