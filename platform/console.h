// The unit's console "/dev/console" (a unit path: on a host a file under the
// root), where the upgrade program prints its progress.
#pragma once

namespace zt::platform {

inline constexpr const char* CONSOLE_DEVICE = "/dev/console";

// Reopens standard output on the console, to append (created when absent):
// true on success; standard output is then line by line as the caller
// flushes it.
bool console_reopen_stdout();

}  // namespace zt::platform
