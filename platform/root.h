// Where the unit's own files and devices are: every path that names one
// ("/etc/config/qnv", "/dev/qnvconf", "/tmp/proc-skt", ...) goes through here.
#pragma once

#include <string>
#include <string_view>

namespace zt::platform {

// The directory that stands for "/" of the unit: $ZT_ROOT, or "/" when the
// variable is unset or empty (the unit itself).
std::string root();

// A path of the unit as it is on this machine: "/etc/config/qnv" under the root.
std::string unit_path(std::string_view path);

// Creates the directories leading to a unit path (not the last element).
// False when one cannot be made.
bool make_parent_dirs(std::string_view path);

}  // namespace zt::platform
