// Calls that would change the host (reboot, setting the clock, the watchdog
// device, flash writes, ...) are never made here: the host implementation
// appends one line per call to "/var/log/platform.log" under the root, which
// tests read, and answers as the unit would.
#pragma once

#include <string>
#include <string_view>

namespace zt::platform {

// The unit path of the record file.
inline constexpr const char* HOST_RECORD_PATH = "/var/log/platform.log";

// Appends "<what>\n" to the record file. Thread-safe; never throws.
void host_record(std::string_view what);

}  // namespace zt::platform
