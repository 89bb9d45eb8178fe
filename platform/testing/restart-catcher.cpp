// A restart hook that counts the restarts asked for.
#include "platform/testing/restart-catcher.h"

#include "platform/reboot.h"

namespace zt::platform::testing {

restart_catcher::restart_catcher() {
  set_restart_hook([this] { count_.fetch_add(1); });
}

restart_catcher::~restart_catcher() { set_restart_hook(nullptr); }

}  // namespace zt::platform::testing
