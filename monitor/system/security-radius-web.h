// The page area "sec": the RADIUS client's settings. argv[0] is the key;
// both answer through the request and return 1. The shared secret is never
// answered (the empty text), and an empty one given keeps the stored one.
#pragma once

#include "monitor/system/security-radius-core.h"
#include "zlb/web/request.h"

namespace zt::qnv::security::web {

int GetHandler(zlb::web::request& request, int argc, const char** argv, radius_database& radius);
int SetHandler(zlb::web::request& request, int argc, const char** argv, radius_database& radius);

}  // namespace zt::qnv::security::web
