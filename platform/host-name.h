// The system's host name. A host's own name is never changed: the host
// implementation records the call under the root (platform/host-record.h) as
//   "sethostname NAME"
// and answers as the unit would. Where the unit runs in a UTS namespace of
// its own ($ZT_UNIT_NAMESPACE=1, in a UTS namespace that is not the host's
// initial one) the name is that namespace's, and it is set there too.
#pragma once

#include <string>

namespace zt::platform {

// Sets the host name; false when the kernel would refuse it (more than 64
// characters) or refused it.
bool set_host_name(const std::string& name);

// True when the unit has a UTS namespace of its own, as above.
bool unit_owns_host_name();

}  // namespace zt::platform
