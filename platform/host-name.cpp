// The host name: recorded, and set only in the unit's own UTS namespace.
#include "platform/host-name.h"

#include "platform/host-record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zt::platform {

namespace {
// The kernel's limit (HOST_NAME_MAX).
constexpr std::size_t MAX_HOST_NAME = 64;
// The inode of the kernel's initial UTS namespace, fixed for every boot.
constexpr ino_t INITIAL_UTS_NAMESPACE = 0xEFFFFFFEU;
}  // namespace

bool unit_owns_host_name() {
  const char* flag = std::getenv("ZT_UNIT_NAMESPACE");
  if (flag == nullptr || std::string(flag) != "1") return false;
  struct stat st;
  if (::stat("/proc/self/ns/uts", &st) != 0) return false;
  return st.st_ino != INITIAL_UTS_NAMESPACE;
}

bool set_host_name(const std::string& name) {
  if (name.size() > MAX_HOST_NAME) return false;
  host_record("sethostname " + name);
  if (!unit_owns_host_name()) return true;
  return ::sethostname(name.data(), name.size()) == 0;
}

}  // namespace zt::platform
