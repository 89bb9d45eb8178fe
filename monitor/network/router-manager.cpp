// The routing owner's lifecycle and the execution of its routes.
#include "monitor/network/router-manager.h"

#include "monitor/arena.h"

namespace zt::qnv::router {

manager::manager(arena& a)
    : arena_(a),
      route0_(a.store, 0, true, DefaultRoute::product_default(a.factory_config)),
      route1_(a.store, 1, false, interface::IFACE_LAN),
      commands_("ROUTER: "),
      data_(a) {}

manager::~manager() = default;

// Null is turned into the kernel's table here, so the stored pointer is never null and the
// execution can use it unchecked.
void manager::set_route_table(route_table* table) { table_.store(table != nullptr ? table : &kernel_); }

void manager::update(bool again) {
  route0_.Update(arena_.factory_config);
  route1_.Update(arena_.factory_config);
  data_.update(again);
}

void manager::import() { data_.import(); }

void manager::setup_interfaces() { data_.setup_interfaces(); }

bool manager::validate_interfaces() {
  bool changed = route0_.ValidateInterface(arena_);
  // With |= each check runs whatever the earlier ones found; a short-circuiting || would leave the
  // later interfaces unchecked.
  changed |= route1_.ValidateInterface(arena_);
  changed |= data_.validate_interfaces();
  return changed;
}

void manager::finalise() {
  zlb::os::mutex_guard g(lock_);
  // Validation comes before the writing, so an interface that was replaced reaches the store in
  // the same call. validate_interfaces takes no lock itself.
  validate_interfaces();
  route0_.Finalise();
  route1_.Finalise();
  data_.finalise();
}

void manager::start() {
  if (validate_interfaces()) data_.finalise();
}

void manager::execute_default_route() {
  // The table pointer is loaded anew for each route and the manager's lock is not taken here;
  // execute_routes holds it around this call.
  route0_.Execute(arena_, commands_, *table_.load());
  route1_.Execute(arena_, commands_, *table_.load());
}

void manager::execute_routes() {
  zlb::os::mutex_guard g(lock_);
  execute_default_route();
  data_.execute_static_routes(commands_);
  data_.execute_policy_routes(commands_);
  data_.execute_qos_routes(commands_);
  // Last, so that lookups cached under the old routes are dropped once all the new ones are in.
  commands_.run("/bin/ip route flush cache");
}

DefaultRoute* manager::GetDefaultRoute(int i) {
  if (i == 0) return &route0_;
  if (i == 1) return &route1_;
  return nullptr;
}

}  // namespace zt::qnv::router
