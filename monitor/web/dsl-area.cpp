// The "dsl" area of a unit without a DSL modem: every key reads 0, none is
// set.
#include "monitor/web/web-service.h"

namespace zt::qnv::web {

namespace {

constexpr int UNKNOWN_KEY = -10;

}  // namespace

bool service::dsl_get_handler(zlb::web::request& r, int, char const**) {
  r.set_result(0);
  return true;
}

bool service::dsl_set_handler(zlb::web::request& r, int, char const**) {
  r.set_result(UNKNOWN_KEY);
  return true;
}

}  // namespace zt::qnv::web
