// The unit's system clock as the daemon reads and sets it. Setting it is
// never done to the host: the host implementation records the call under the
// root (platform/host-record.h) as
//   "settimeofday SECONDS.MICROSECONDS"
// and steps the clock in use (platform/clock.h), so that every later reading
// of the unit's wall clock (log stamps, SNTP, schedules) gives the set time.
#pragma once

#include <sys/time.h>

namespace zt::platform {

// As gettimeofday: 0, or -1 with errno.
int get_time_of_day(timeval& now);

// As settimeofday: 0, or -1 with errno EINVAL for a negative time or
// microseconds outside 0..999999 (nothing is then recorded or changed).
int set_time_of_day(const timeval& time);

}  // namespace zt::platform
