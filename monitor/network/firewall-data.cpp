// The firewall's settings: building the per-interface parts, the records in
// their order, and the check of the interfaces the entries name.
#include "monitor/network/firewall-data.h"

#include <string>

#include "zlb/configs/field-table.h"

namespace zt::qnv::firewall {

namespace {

// The class filters: VPN and dial-up links accept everything by default,
// GRE tunnels only the allowed services.
struct class_default {
  interface::interface_class cls;
  int policy;
};
constexpr class_default CLASS_FILTERS[] = {
    {interface::CLASS_VPN, 0}, {interface::CLASS_DIAL, 0}, {interface::CLASS_GRE, 1}};

// The letters follow the record, not the order in which the class declares the fields: a is access
// to the unit, b is forwarding.
zlb::configs::field_table mac_policy_fields(data& d) {
  using namespace zlb::configs;
  return {number('a', d.mac_access_policy), number('b', d.mac_forwarding_policy)};
}

// A flag for each pair, lettered from 'a' in the pairs' order.
zlb::configs::field_table pair_fields(data& d, bool napt) {
  // The table refers to the live flags of the pairs, so it is built afresh for each use; one kept
  // across setup_interfaces() would point into the array that was replaced. Reading and writing
  // share it, which keeps their letters the same.
  zlb::configs::field_table table;
  for (int row = 0; row < d.pair_count(); ++row) {
    interface_pair& p = d.pair(row);
    table.push_back(zlb::configs::flag(static_cast<char>('a' + row), napt ? p.napt : p.block));
  }
  return table;
}

// A flag for each module, lettered from 'a' in CONNTRACK_MODULES' order.
zlb::configs::field_table conntrack_fields(data& d) {
  zlb::configs::field_table table;
  for (int i = 0; i < CONNTRACK_COUNT; ++i)
    table.push_back(zlb::configs::flag(static_cast<char>('a' + i), d.conntrack[i]));
  return table;
}

}  // namespace

// Nothing is parsed here. setup_interfaces() has to run before update(), because until then there
// are no pairs or filters to take the values.
data::data(zlb::configs::agent& store, interface::manager& registry_)
    : port_forwards(store, "port-fwd-entries", LIST_ENTRIES),
      custom_filters(store, "custom-filter-entries", LIST_ENTRIES),
      mac_policy_element(store, "fw-mac-filter-policy-conf", ""),
      mac_filters(store, "mac-filter-entries", LIST_ENTRIES),
      custom_nats(store, "custom-nat-entries", LIST_ENTRIES),
      napt_element(store, "fw-napt-conf", ""),
      block_element(store, "fw-block-conf", ""),
      conntrack_element(store, "fw-conntrack-conf", ""),
      registry(registry_),
      store_(store) {}

data::~data() = default;

// Rebuilding puts every pair and filter back to its defaults, so update() must follow to bring the
// stored values in again. References to the old pairs and filters are invalid afterwards.
void data::setup_interfaces() {
  std::vector<int> lans;
  std::vector<int> wans;
  {
    zlb::os::mutex_guard g(registry.get_lock());
    for (auto& [id, d] : registry.get_data()) {
      if (d->if_class == interface::CLASS_LAN) lans.push_back(id);
      if (d->if_class == interface::CLASS_WAN) wans.push_back(id);
    }
  }
  // LAN-like ids 0 and 2 with WAN ids 1 and 5 give four rows: 0-1, 0-5, 2-1, 2-5. The row decides
  // the letter in the records, so another interface can shift letters: with WAN 5 alone, b means
  // 2-5, but once WAN 1 is there it means 0-5. Without a LAN-like or a WAN interface the table is
  // empty.
  pair_count_ = static_cast<int>(lans.size() * wans.size());
  pairs_ = std::make_unique<interface_pair[]>(pair_count_);
  int row = 0;
  for (int lan : lans)
    for (int wan : wans) {
      pairs_[row].lan_id = lan;
      pairs_[row].wan_id = wan;
      ++row;
    }

  filters.clear();
  {
    zlb::os::mutex_guard g(registry.get_lock());
    for (auto& [id, d] : registry.get_data())
      if (d->if_class == interface::CLASS_LAN || d->if_class == interface::CLASS_WAN)
        filters.push_back(std::make_unique<packet_filter>(store_, false, id, d->if_class, 1));
  }
  // These come last and use the class in place of an id, so they exist even when no interface of
  // the class is registered.
  for (const auto& c : CLASS_FILTERS)
    filters.push_back(std::make_unique<packet_filter>(store_, true, 0, c.cls, c.policy));

  for (service_access* s : service_accesses) s->setup_interfaces(registry);
}

void data::update_pairs(zlb::configs::element& e, bool napt) { zlb::configs::read_fields(e, pair_fields(*this, napt)); }

void data::finalise_pairs(zlb::configs::element& e, bool napt) {
  // This form ends every item with a semicolon, as in "a=0;b=1;c=0;d=1;", unlike the MAC policy
  // record, "a=0;b=0".
  e.set(zlb::configs::terminated_fields_text(pair_fields(*this, napt)));
}

void data::update_conntrack() { zlb::configs::read_fields(conntrack_element, conntrack_fields(*this)); }

void data::update_mac_policy() { zlb::configs::read_fields(mac_policy_element, mac_policy_fields(*this)); }

// A key missing from a pair record leaves its flag as it was, so after a rebuild such a pair has
// the default of 1.
void data::update(bool again) {
  update_pairs(napt_element, true);
  update_pairs(block_element, false);
  port_forwards.update(again);
  for (auto& f : filters) f->update();
  for (service_access* s : service_accesses) s->update();
  update_conntrack();
  custom_filters.update(again);
  update_mac_policy();
  mac_filters.update(again);
  custom_nats.update(again);
}

void data::import() {
  port_forwards.import();
  custom_filters.import();
  mac_filters.import();
  custom_nats.import();
}

void data::finalise() {
  finalise_pairs(napt_element, true);
  finalise_pairs(block_element, false);
  port_forwards.finalise();
  for (auto& f : filters) f->finalise();
  for (service_access* s : service_accesses) s->finalise();
  conntrack_element.set(zlb::configs::terminated_fields_text(conntrack_fields(*this)));
  custom_filters.finalise();
  zlb::configs::write_fields(mac_policy_element, mac_policy_fields(*this));
  mac_filters.finalise();
  custom_nats.finalise();
}

bool data::validate_interfaces() {
  // The interface id counts only while the input bit is set; an entry that does not match on it
  // may hold an old id. The results are joined with |= and not ||, so that all three lists are
  // examined even after the first one has changed.
  bool changed = port_forwards.take_out_of_use([this](port_forward& e) {
    return (e.match.bits & MATCH_INPUT) && !registry.validate_interface(e.match.input);
  });
  changed |= custom_filters.take_out_of_use([this](custom_filter& e) { return e.match.interfaces_gone(registry); });
  // The translation interface has no match bit that could switch it off, so it is checked for each
  // entry examined.
  changed |= custom_nats.take_out_of_use([this](custom_nat& e) {
    return !registry.validate_interface(e.translation_interface) || e.match.interfaces_gone(registry);
  });
  return changed;
}

}  // namespace zt::qnv::firewall
