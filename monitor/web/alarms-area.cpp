// The "alarms" area: the power-on self test's result.
#include "monitor/arena.h"
#include "monitor/service.h"
#include "monitor/web/web-service.h"
#include "zlb/web/arguments.h"

namespace zt::qnv::web {

namespace {

constexpr int UNKNOWN_KEY = -10;

}  // namespace

bool service::alarms_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "alarms_get_handler", 2)) return true;
  if (is(argv[1], "post"))
    r.set_result(arena_.owner.post_result() == 1 ? "0" : "1", false);
  else
    r.set_result(UNKNOWN_KEY);
  return true;
}

}  // namespace zt::qnv::web
