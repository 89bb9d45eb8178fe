// The page area "snmp": the system texts, the v1/v2c switch and its two
// communities, the SNMPv3 users and the trap sinks, read and changed from
// the pages. argv[0] is the key; both answer through the request and return
// 1. Pass phrases go only to the agent, and communities are shown only to
// a session that may write.
#pragma once

#include "monitor/snmp/service.h"
#include "zlb/web/request.h"

namespace zt::qnv::snmp::web {

int GetHandler(zlb::web::request& request, int argc, char const** argv, Service& service);
int SetHandler(zlb::web::request& request, int argc, char const** argv, Service& service);

}  // namespace zt::qnv::snmp::web
