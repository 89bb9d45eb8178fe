// The route lists' records, the QoS settings and the check of the
// interfaces the entries name.
#include "monitor/network/router-data.h"

#include <string>

#include "monitor/arena.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::router {

// Keeps three route lists and the QoS settings in step with the stored configuration.
// setup_interfaces has to run before update, as it sizes the QoS records that update fills and
// finalise writes back through the same table of letters; until then that table is empty. Those
// records are shared under the QoS list's lock.
data::data(arena& a)
    : static_routes(a.store, "static-route-entries", LIST_ENTRIES),
      policy_routes(a.store, "policy-route-entries", LIST_ENTRIES),
      qos_state(a.store, "qos-state", ""),
      qos_rate(a.store, "qos-rate", ""),
      qos_routes(a.store, "qos-route-entries", LIST_ENTRIES),
      arena_(a) {}

data::~data() = default;

void data::setup_interfaces() {
  interface::manager& registry = arena_.interfaces;
  zlb::os::mutex_guard g(qos_routes.lock);
  int n = registry.count_class(interface::CLASS_WAN);
  // A fresh array drops the former settings, so update has to read them in again afterwards.
  qos_configs_ = std::make_unique<qos_config[]>(n);
  for (int i = 0; i < n; ++i)
    if (interface::data* d = registry.get_class_member(interface::CLASS_WAN, i)) qos_configs_[i].iface = d->id;
  qos_count_ = n;
}

zlb::configs::field_table data::qos_fields(bool rate) {
  zlb::configs::field_table table;
  // The letter follows the position, not the interface id: with three WAN interfaces the rows are
  // 'a', 'b' and 'c'. The rows refer to the records themselves, so a table must not outlive the
  // array.
  for (int i = 0; i < qos_count_; ++i) {
    const char letter = static_cast<char>('a' + i);
    table.push_back(rate ? zlb::configs::number(letter, qos_configs_[i].rate)
                         : zlb::configs::flag(letter, qos_configs_[i].enabled));
  }
  return table;
}

void data::update(bool again) {
  {
    zlb::os::mutex_guard g(qos_routes.lock);
    zlb::configs::read_fields(qos_state, qos_fields(false));
    zlb::configs::read_fields(qos_rate, qos_fields(true));
  }
  static_routes.update(again);
  policy_routes.update(again);
  qos_routes.update(again);
}

void data::import() {
  static_routes.import();
  policy_routes.import();
  qos_routes.import();
}

void data::finalise() {
  {
    zlb::os::mutex_guard g(qos_routes.lock);
    qos_state.set(zlb::configs::terminated_fields_text(qos_fields(false)));
    qos_rate.set(zlb::configs::terminated_fields_text(qos_fields(true)));
  }
  static_routes.finalise();
  policy_routes.finalise();
  qos_routes.finalise();
}

bool data::validate_interfaces() {
  interface::manager& registry = arena_.interfaces;
  // Each list is gone through even when an earlier one changed; joining the calls with || would
  // skip the rest.
  bool changed = static_routes.take_out_of_use([&](static_route& e) { return !registry.validate_interface(e.iface); });
  changed |= policy_routes.take_out_of_use([&](policy_route& e) {
    return !registry.validate_interface(e.iface) || e.match.interfaces_gone(registry);
  });
  changed |= qos_routes.take_out_of_use([&](qos_route& e) { return e.match.interfaces_gone(registry); });
  return changed;
}

}  // namespace zt::qnv::router
