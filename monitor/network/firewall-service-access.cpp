// Service accesses: their pairs, rows and record.
#include "monitor/network/firewall-service-access.h"

#include <string>

#include "monitor/network/interface-manager.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::firewall {

// The member name is declared ahead of element_, so it is already built when the key is joined
// from it: "Owner" gives "fw-srvacs-Owner", a null pointer "fw-srvacs-".
service_access::service_access(zlb::configs::agent& store, char const* name_)
    : name(name_ != nullptr ? name_ : ""), element_(store, "fw-srvacs-" + name, "") {}

void service_access::add_rule(int protocol, int port) {
  zlb::os::mutex_guard g(lock_);
  // Equal indexes in the two vectors make one pair, so both grow under one lock and rules() can
  // index them together.
  protocols_.push_back(protocol);
  ports_.push_back(port);
}

void service_access::clear_setup() {
  zlb::os::mutex_guard g(lock_);
  protocols_.clear();
  ports_.clear();
}

std::vector<std::pair<int, int>> service_access::rules() const {
  zlb::os::mutex_guard g(lock_);
  std::vector<std::pair<int, int>> out;
  for (std::size_t i = 0; i < protocols_.size(); ++i) out.emplace_back(protocols_[i], ports_[i]);
  return out;
}

void service_access::setup_interfaces(interface::manager& registry) {
  int n = registry.count_class(interface::CLASS_WAN);
  auto ids = std::make_unique<int[]>(n);
  auto allowed = std::make_unique<std::atomic<bool>[]>(n);
  for (int i = 0; i < n; ++i) {
    interface::data* d = registry.get_class_member(interface::CLASS_WAN, i);
    // A missing member still takes a row, keeping row numbers in step with the registry's indexes.
    ids[i] = d != nullptr ? d->id : interface::IFACE_NONE;
    allowed[i].store(false);
  }
  // Replacing the arrays frees the old ones, so references from wan_allowed() do not outlive
  // another call.
  wan_ids_ = std::move(ids);
  wan_allowed_ = std::move(allowed);
  wan_count_ = n;
  for (auto& c : class_allowed_) c.store(false);
}

zlb::configs::field_table service_access::fields() {
  zlb::configs::field_table table;
  // Letters follow the row, not the interface id: row 2 is 'c'. Before setup_interfaces() the
  // count is 0 and only class rows exist.
  for (int i = 0; i < wan_count_; ++i) table.push_back(zlb::configs::flag(static_cast<char>('a' + i), wan_allowed_[i]));
  for (int c = 0; c < CLASSES; ++c) table.push_back(zlb::configs::flag(static_cast<char>('0' + c), class_allowed_[c]));
  return table;
}

void service_access::update() { zlb::configs::read_fields(element_, fields()); }

void service_access::finalise() { element_.set(zlb::configs::terminated_fields_text(fields())); }

}  // namespace zt::qnv::firewall
