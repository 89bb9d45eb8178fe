// Standard output on the unit's console.
#include "platform/console.h"

#include "platform/root.h"

#include <cstdio>

namespace zt::platform {

bool console_reopen_stdout() {
  make_parent_dirs(CONSOLE_DEVICE);
  return std::freopen(unit_path(CONSOLE_DEVICE).c_str(), "a", stdout) != nullptr;
}

}  // namespace zt::platform
