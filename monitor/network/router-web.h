// The routing area of the pages: the get and set forms of the default
// routes and of the static, policy and QoS route lists. Changes live in the
// routing objects until the page commits them; the routes take them at the
// next execution.
#pragma once

#include "zlb/web/request.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::router {

// argv[0] the area (not read), argv[1] the section ("default", "static",
// "policy", "qos"), then the form's own words. Both answer through the
// request and return 1 (a match form: what the match handler returns). A
// form with fewer words than it reads answers "-122" and changes nothing.
int WebGetHandler(zlb::web::request& request, int argc, char const** argv, arena& a);
int WebSetHandler(zlb::web::request& request, int argc, char const** argv, arena& a);

}  // namespace zt::qnv::router
