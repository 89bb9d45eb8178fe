// The page area "time-controller": the clock's source, zone and NTP server,
// and the manual setting of the clock. argv[0] is the item; both answer
// through the request and return 1.
#pragma once

#include "zlb/web/request.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::time {

int WebGetHandler(zlb::web::request& request, int argc, const char** argv, zt::qnv::arena& a);
int WebSetHandler(zlb::web::request& request, int argc, const char** argv, zt::qnv::arena& a);

}  // namespace zt::qnv::time
