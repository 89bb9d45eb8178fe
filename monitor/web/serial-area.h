// The "serial" page area over a serial service and the board whose ports it
// serves (null: a unit without a board). argv[0] is "serial", argv[1] the
// key; both answer through the request and return true.
#pragma once

#include "zlb/web/request.h"

namespace zthw::Modems {
class QNV;
}

namespace zt::qnv::serial {
class service;
}

namespace zt::qnv::web {

bool serial_area_get(serial::service& serial, zthw::Modems::QNV* board, zlb::web::request& request, int argc,
                     char const** argv);
// The caller has checked the write permission.
bool serial_area_set(serial::service& serial, zthw::Modems::QNV* board, zlb::web::request& request, int argc,
                     char const** argv);

}  // namespace zt::qnv::web
