// The daemon's restart of the unit, through the platform layer.
#include "monitor/reboot-handler.h"

#include "platform/reboot.h"

void reboot_handler() { zt::platform::restart_unit(); }
