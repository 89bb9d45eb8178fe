// Whether a request that would change the unit came from one of the unit's
// own pages: the host:port its Origin header (else its Referer) names
// against its Host header. Requests with neither (scripts, curl) pass.
#pragma once

#include "zlb/web/request.h"

namespace zt::qnv::web {

// secure: the request came over HTTPS (the default port of a bare Host).
bool same_origin(char const* host, char const* origin, char const* referer, bool secure);
// The same, on the request's own header lines (never on form fields of the
// same name).
bool same_origin(zlb::web::request& request);

}  // namespace zt::qnv::web
