// Building the managers in their order.
#include "monitor/arena.h"

namespace zt::qnv {

arena::arena(service& owner_service)
    : owner(owner_service),
      factory_config(),
      branding(factory_config),
      store(STORE_PATH, STORE_COPIES, STORE_MAX_RECORDS, true, false, true) {}

}  // namespace zt::qnv
