// The route lists' records, the QoS settings and the check of the
// interfaces the entries name.
#include "monitor/network/router-data.h"

#include <string>

#include "monitor/arena.h"
#include "monitor/network/record-fields.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::router {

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
  qos_configs_ = std::make_unique<qos_config[]>(n);
  for (int i = 0; i < n; ++i)
    if (interface::data* d = registry.get_class_member(interface::CLASS_WAN, i)) qos_configs_[i].iface = d->id;
  qos_count_ = n;
}

void data::update(bool again) {
  {
    zlb::os::mutex_guard g(qos_routes.lock);
    for (auto* e : {&qos_state, &qos_rate}) {
      char* value = nullptr;
      char* next = nullptr;
      while (char key = zlb::configs::tokenise_element(*e, ';', value, next, 0)) {
        int i = key - 'a';
        if (i < 0 || i >= qos_count_) continue;
        if (e == &qos_state)
          qos_configs_[i].enabled = record::number(value) != 0;
        else
          qos_configs_[i].rate = record::number(value);
      }
    }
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
    std::string state, rate;
    for (int i = 0; i < qos_count_; ++i) {
      std::string letter(1, static_cast<char>('a' + i));
      state += letter + "=" + (qos_configs_[i].enabled ? "1" : "0") + ";";
      rate += letter + "=" + std::to_string(qos_configs_[i].rate) + ";";
    }
    qos_state.set(state);
    qos_rate.set(rate);
  }
  static_routes.finalise();
  policy_routes.finalise();
  qos_routes.finalise();
}

bool data::validate_interfaces() {
  interface::manager& registry = arena_.interfaces;
  bool changed = static_routes.take_out_of_use([&](static_route& e) { return !registry.validate_interface(e.iface); });
  changed |= policy_routes.take_out_of_use([&](policy_route& e) {
    return !registry.validate_interface(e.iface) || e.match.interfaces_gone(registry);
  });
  changed |= qos_routes.take_out_of_use([&](qos_route& e) { return e.match.interfaces_gone(registry); });
  return changed;
}

}  // namespace zt::qnv::router
