// The host's stand-in for sethostname: recorded, never made.
#include "platform/host-name.h"

#include "platform/host-record.h"

namespace zt::platform {

namespace {
// The kernel's limit (HOST_NAME_MAX).
constexpr std::size_t MAX_HOST_NAME = 64;
}  // namespace

bool set_host_name(const std::string& name) {
  if (name.size() > MAX_HOST_NAME) return false;
  host_record("sethostname " + name);
  return true;
}

}  // namespace zt::platform
