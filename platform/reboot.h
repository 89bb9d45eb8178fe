// Restarting the unit: on the unit the kernel's restart (reboot(2) with
// RB_AUTOBOOT), which does not return.
//
// A host is never restarted. There the restart records the line "reboot"
// under the root (platform/host-record.h), flushes standard output (so the
// last lines reach the console and the system log) and ends the daemon at
// once with HOST_REBOOT_EXIT_STATUS, without running destructors while other
// threads still work, as a restart would. Unit tests install a restart hook
// to see a restart without the process ending.
#pragma once

#include <functional>

namespace zt::platform {

// The exit status of the daemon when the simulated unit restarts.
inline constexpr int HOST_REBOOT_EXIT_STATUS = 0;

// Restarts the unit. Returns only when the restart did not happen (the
// kernel refused it, or a test's hook caught it).
void restart_unit();

// For unit tests: while a hook is set, restart_unit records the call, runs
// the hook and returns instead of ending the process. An empty hook removes
// it. Thread-safe.
void set_restart_hook(std::function<void()> hook);

}  // namespace zt::platform
