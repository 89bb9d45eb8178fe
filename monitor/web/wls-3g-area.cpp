// The "wls-3g" area: the cellular pages' keys, handed to the cellular
// manager's own handlers.
#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-web.h"
#include "monitor/web/web-service.h"

namespace zt::qnv::web {

// Units without a supported module have no cellular manager: every key
// reads 0.
bool service::wls_3g_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (arena_.wls == nullptr) {
    r.set_result(0);
    return true;
  }
  return wls_3g::wls_get_handler(r, *arena_.wls, arena_.factory_config, argc, argv);
}

bool service::wls_3g_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (arena_.wls == nullptr) {
    r.set_result(0);
    return true;
  }
  return wls_3g::wls_set_handler(r, argc, argv, arena_.event_hub, *arena_.wls);
}

}  // namespace zt::qnv::web
