// Sleeping in microseconds and counting whole seconds of uptime, on the
// monotonic clock of the platform layer.
#pragma once

namespace zlb::os {

// Sleeps us microseconds; a signal handler running meanwhile does not cut
// the sleep short.
void delay(unsigned long us);
// Whole seconds since the unit's boot.
unsigned long uptime();
// Start-up hook; there is nothing to prepare.
void uptime_init();
// Seconds between start and now, whichever is the larger minus the other.
unsigned long elapsed(unsigned long start);

}  // namespace zlb::os
