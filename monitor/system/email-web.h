// The page area "email": the SMTP settings and the distribution list read
// and changed from the pages. argv[0] is the item; both answer through the
// request and return 1. The password is never answered, only whether one is
// stored.
#pragma once

#include "monitor/system/email-service.h"
#include "zlb/web/request.h"

namespace zt::qnv::email::web {

int GetHandler(zlb::web::request& request, int argc, const char** argv, Service& service);
int SetHandler(zlb::web::request& request, int argc, const char** argv, Service& service);

}  // namespace zt::qnv::email::web
