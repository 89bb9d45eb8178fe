// The monitor thread "mon ": one tick at a time it reports to its watch,
// idles while the service is built and starting, and waits between the
// ticks of the running unit.
#include "monitor/service.h"

#include <iostream>

namespace zt::qnv {

namespace {

// Ticks while the service is built or starting, and while it runs.
constexpr unsigned long IDLE_TICK_US = 500000;
constexpr unsigned long RUNNING_TICK_US = 2000000;

}  // namespace

void service::monitor() {
  monitor_started_.store(true);
  try {
    while (!stopping_.load()) {
      monitor_watch_.toggle();
      switch (state_.load()) {
        case starting:
          // Two half-second steps, as the start-up LED pattern takes.
          monitor_wake_.wait(IDLE_TICK_US, nullptr);
          if (stopping_.load()) break;
          monitor_wake_.wait(IDLE_TICK_US, nullptr);
          break;
        case running:
          monitor_wake_.wait(RUNNING_TICK_US, nullptr);
          break;
        default:
          monitor_wake_.wait(IDLE_TICK_US, nullptr);
          break;
      }
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "zt::alvr" << "::monitor: UHE." << std::endl;
  }
  std::cout << "zt::alvr" << "::monitor: finished." << std::endl;
}

}  // namespace zt::qnv
