// The "ipsec" area of "qnvGet" and "qnvSet": the IPsec settings, the four
// tunnel groups with their two tunnels, and the tunnel wizard's form checks.
#pragma once

#include "zlb/web/request.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::ipsec {

// argv[0] is the area, argv[1] the key; both return 1. Without the IPsec
// manager every call answers "-1".
int WebGetHandler(zlb::web::request& r, int argc, const char** argv, arena& a);
int WebSetHandler(zlb::web::request& r, int argc, const char** argv, arena& a);

}  // namespace zt::qnv::ipsec
