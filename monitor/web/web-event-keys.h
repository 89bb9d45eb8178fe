// The page keys of an alarm generator's four outputs ("snmp", "dnp3", "sms",
// "email"): which directions each fires in, and its inhibit state. Shared by
// the system pages' temperature alarm and the cellular pages' alarms.
#pragma once

#include "monitor/events-generator.h"
#include "zlb/web/request.h"

namespace zt::qnv::web {

// argv[0] "outputs" or "inhibit", argv[1] the target, argv[2] "active" for
// the raise direction, any other word for the clear one. Answers 0 or 1;
// "-15" for an unknown target, "-22" for an unknown key. Returns true.
bool event_get_handler(zlb::web::request& request, int argc, char const** argv, events::generator& generator);
// argv[0] "outputs", argv[1] the target, argv[2] the raise flag, argv[3] the
// clear flag: the output's mode. "0" after a change; "-15", "-22" as above.
bool event_set_handler(zlb::web::request& request, int argc, char const** argv, events::generator& generator);

}  // namespace zt::qnv::web
