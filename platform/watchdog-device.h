// The hardware watchdog device "/dev/watchdog": the unit restarts unless the
// device is fed regularly, so it is opened once and then fed from one place.
//
// A host has no such device and its own must never be armed, so the host
// implementation opens nothing of the unit's: it records each call under the
// root (platform/host-record.h) with these lines and answers as the driver
// would:
//   "watchdog open"  the device was opened (write-only);
//   "watchdog feed"  one byte was written to it, which restarts its timer.
#pragma once

namespace zt::platform {

inline constexpr const char* WATCHDOG_DEVICE = "/dev/watchdog";

// Opens the device write-only: a descriptor, or -1 with errno set. On a host
// the descriptor is on the null device, so the daemon holds a real one.
int watchdog_device_open();
// Writes one zero byte to an open device; true when it was written.
bool watchdog_device_feed(int fd);

}  // namespace zt::platform
