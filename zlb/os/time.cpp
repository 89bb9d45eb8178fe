// Time of the OS layer, read through the platform clock so that tests can
// drive it.
#include "zlb/os/time.h"

#include <chrono>

#include "platform/clock.h"

namespace zlb::os {

void delay(unsigned long us) {
  if (us == 0) return;
  // The platform sleep resumes after a signal handler for the time that
  // remained; with a request in range it has no other way to fail.
  zt::platform::current_clock().sleep(std::chrono::seconds(us / 1000000UL) +
                                      std::chrono::nanoseconds((us % 1000000UL) * 1000UL));
}

unsigned long uptime() {
  auto t = zt::platform::current_clock().monotonic();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s > 0 ? static_cast<unsigned long>(s) : 0;
}

void uptime_init() {}

unsigned long elapsed(unsigned long start) {
  unsigned long now = uptime();
  return now >= start ? now - start : start - now;
}

}  // namespace zlb::os
