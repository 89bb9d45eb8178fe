// The daemon's restart of the unit, through the platform layer.
#include "monitor/reboot-handler.h"

#include "monitor/flash-saver.h"
#include "platform/reboot.h"
#include "zlb/os/time.h"

namespace {
// What flatfsd leaves to finish before the restart.
constexpr unsigned long SETTLE_US = 10000000;
}  // namespace

void reboot_handler() {
  zt::qnv::flatfs::prepare_restart();
  zlb::os::delay(SETTLE_US);
  zt::platform::restart_unit();
}
