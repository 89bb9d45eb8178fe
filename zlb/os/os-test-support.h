// Test helpers of the OS layer: a simulated clock installed for one test,
// and running it forward until a waiting thread is done.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace zlb::os::testing {

using namespace std::chrono_literals;

// Installs a simulated clock that moves only when the test advances it.
class simulated_time : public ::testing::Test {
 protected:
  void SetUp() override { zt::platform::use_clock(&clock); }
  void TearDown() override { zt::platform::use_clock(nullptr); }

  // Advances the clock in steps until `done` is set; fails if it was set
  // before `timeout` had passed since `start` on the simulated clock, or if
  // it is still unset well after. Returns the simulated time it took.
  std::chrono::nanoseconds run_until(const std::atomic<bool>& done, std::chrono::nanoseconds start,
                                     std::chrono::nanoseconds timeout,
                                     std::chrono::nanoseconds step = 50ms) {
    for (int i = 0;; ++i) {
      // Real time for the waiter to notice the last step.
      for (int k = 0; k < 5 && !done; ++k) std::this_thread::sleep_for(1ms);
      if (done) {
        EXPECT_GE(clock.monotonic() - start, timeout) << "ended before its time-out";
        return clock.monotonic() - start;
      }
      if (clock.monotonic() - start > timeout + 10s) {
        ADD_FAILURE() << "still waiting 10 s after its time-out";
        return clock.monotonic() - start;
      }
      clock.advance(step);
    }
  }

  zt::platform::simulated_clock clock{false};
};

}  // namespace zlb::os::testing
