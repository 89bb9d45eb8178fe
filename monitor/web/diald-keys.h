// The keys of one dial-on-demand controller, for the areas that own one (the
// serial ports' PPP dial-out, the cellular link): argv[0] is the key, for a
// set argv[1] the value. Both answer through the request and return 1.
#pragma once

#include "zlb/web/request.h"

namespace zt::qnv::diald {
class manager;
}

namespace zt::qnv::web {

int diald_get_handler(diald::manager& m, zlb::web::request& request, int argc, char const** argv);
int diald_set_handler(diald::manager& m, zlb::web::request& request, int argc, char const** argv);

}  // namespace zt::qnv::web
