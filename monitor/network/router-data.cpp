// The route lists' records, the QoS settings and the check of the
// interfaces the entries name.
#include "monitor/network/router-data.h"

#include <string>

#include "monitor/arena.h"
#include "monitor/network/record-fields.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::router {

namespace {

using firewall::MATCH_INPUT;
using firewall::MATCH_OUTPUT;

bool match_gone(const firewall::packet_match& m, interface::manager& registry) {
  if ((m.bits & MATCH_INPUT) && !registry.validate_interface(m.input)) return true;
  return (m.bits & MATCH_OUTPUT) && !registry.validate_interface(m.output);
}

template <typename T>
bool check_list(config_vector<T>& list, interface::manager& registry, auto gone) {
  zlb::os::mutex_guard g(list.lock);
  bool changed = false;
  // Every entry: one out of use earlier in the list hides none after it.
  for (int i = 0; i < list.size(); ++i) {
    T* e = list[i];
    if (e == nullptr || !e->in_use || !gone(*e, registry)) continue;
    e->in_use = false;
    changed = true;
  }
  return changed;
}

}  // namespace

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
  bool changed = check_list(static_routes, registry, [](static_route& e, interface::manager& r) {
    return !r.validate_interface(e.iface);
  });
  changed |= check_list(policy_routes, registry, [](policy_route& e, interface::manager& r) {
    return !r.validate_interface(e.iface) || match_gone(e.match, r);
  });
  changed |= check_list(qos_routes, registry,
                        [](qos_route& e, interface::manager& r) { return match_gone(e.match, r); });
  return changed;
}

}  // namespace zt::qnv::router
