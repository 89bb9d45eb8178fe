// Opening the host's stand-in of a unit device: a regular file under the
// root. Anything else (the host's own device, reached through a link, a
// directory) is refused, so that no device of the host is ever touched.
#pragma once

#include <string_view>

namespace zt::platform {

// The descriptor, or -1 with errno set (ENODEV for no regular file).
int open_device_file(std::string_view device, int flags);

}  // namespace zt::platform
