// Service accesses: their pairs, rows and record.
#include "monitor/network/firewall-service-access.h"

#include <string>

#include "monitor/network/interface-manager.h"
#include "monitor/network/record-fields.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::firewall {

service_access::service_access(zlb::configs::agent& store, char const* name_)
    : name(name_ != nullptr ? name_ : ""), element_(store, "fw-srvacs-" + name, "") {}

void service_access::add_rule(int protocol, int port) {
  zlb::os::mutex_guard g(lock_);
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
    ids[i] = d != nullptr ? d->id : interface::IFACE_NONE;
    allowed[i].store(false);
  }
  wan_ids_ = std::move(ids);
  wan_allowed_ = std::move(allowed);
  wan_count_ = n;
  for (auto& c : class_allowed_) c.store(false);
}

void service_access::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element_, ';', value, next, 0)) {
    if (key >= 'a' && key - 'a' < wan_count_) {
      wan_allowed_[key - 'a'].store(record::flag(value));
    } else if (key >= '0' && key - '0' < CLASSES) {
      class_allowed_[key - '0'].store(record::flag(value));
    }
  }
}

void service_access::finalise() {
  std::string text;
  for (int i = 0; i < wan_count_; ++i) {
    text += static_cast<char>('a' + i);
    text += wan_allowed_[i].load() ? "=1;" : "=0;";
  }
  for (int c = 0; c < CLASSES; ++c) text += std::to_string(c) + (class_allowed_[c].load() ? "=1;" : "=0;");
  element_.set(text);
}

}  // namespace zt::qnv::firewall
