// The system's host name. A host's own name is never changed: the host
// implementation records the call under the root (platform/host-record.h) as
//   "sethostname NAME"
// and answers as the unit would.
#pragma once

#include <string>

namespace zt::platform {

// Sets the host name; false when the kernel would refuse it (more than 64
// characters).
bool set_host_name(const std::string& name);

}  // namespace zt::platform
