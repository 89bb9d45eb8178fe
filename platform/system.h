// Everything the daemon asks of the operating system and the unit's hardware.
// Code outside platform/ includes this (or one of its parts) and never spells
// a unit path, a device or a host-changing call itself.
#pragma once

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/coprocessor-device.h"
#include "platform/factory-device.h"
#include "platform/flash-partition.h"
#include "platform/gpio-device.h"
#include "platform/host-record.h"
#include "platform/interface-request.h"
#include "platform/memory-device.h"
#include "platform/processes.h"
#include "platform/reboot.h"
#include "platform/root.h"
#include "platform/serial-port.h"
#include "platform/signals.h"
#include "platform/system-clock.h"
#include "platform/system-log.h"
#include "platform/watchdog-device.h"
