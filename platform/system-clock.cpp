// The host's stand-in for the unit's system clock: read through the clock in
// use, set by recording and stepping that clock.
#include "platform/system-clock.h"

#include "platform/clock.h"
#include "platform/host-record.h"

#include <cerrno>
#include <cstdio>

namespace zt::platform {

int get_time_of_day(timeval& now) {
  timespec t = current_clock().wall();
  now.tv_sec = t.tv_sec;
  now.tv_usec = t.tv_nsec / 1000;
  return 0;
}

int set_time_of_day(const timeval& time) {
  if (time.tv_sec < 0 || time.tv_usec < 0 || time.tv_usec > 999999) {
    errno = EINVAL;
    return -1;
  }
  char line[64];
  std::snprintf(line, sizeof line, "settimeofday %lld.%06ld", static_cast<long long>(time.tv_sec),
                static_cast<long>(time.tv_usec));
  host_record(line);
  timespec t;
  t.tv_sec = time.tv_sec;
  t.tv_nsec = time.tv_usec * 1000;
  if (!current_clock().set_wall(t)) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

}  // namespace zt::platform
