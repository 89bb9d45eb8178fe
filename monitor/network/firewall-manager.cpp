// The firewall manager's lifecycle and the connection-tracking modules.
#include "monitor/network/firewall-manager.h"

#include "monitor/arena.h"

namespace zt::qnv::firewall {

namespace {

constexpr const char* ONCE_SCRIPT = "sh /etc/iptables-gw-once";

}  // namespace

int make_mark(bool by_class, int n, bool local) {
  // For class 3 and local traffic this gives 1 + 2 + 4 + 0x300 = 0x307. The final mask keeps n out
  // of bits 16 and up, which carry other marks, so only the low eight bits of n survive.
  return (1 | (by_class ? 2 : 0) | (local ? 4 : 0) | (n << 8)) & 0xffff;
}

// Without bit 2 in the mask, one rule matches both 0x301 and 0x305.
int make_mark_mask(bool local) { return local ? 0xff07 : 0xff03; }

manager::manager(arena& a) : arena_(a), commands_("FIREWALL: "), data_(a.store, a.interfaces) {}

manager::~manager() = default;

void manager::register_service_access(service_access* access) {
  if (access != nullptr) data_.service_accesses.push_back(access);
}

void manager::setup_interfaces() { data_.setup_interfaces(); }

void manager::update(bool again) { data_.update(again); }

void manager::import() { data_.import(); }

bool manager::validate_interfaces() { return data_.validate_interfaces(); }

void manager::start() {
  // Records are written here only when the check returns true, whereas finalise() writes them
  // regardless.
  if (validate_interfaces()) data_.finalise();
  setup_conntracks();
  {
    // The lock covers the script alone, because setup_conntracks() before it and the rebuild after
    // it take the same lock themselves.
    zlb::os::mutex_guard g(lock_);
    run(ONCE_SCRIPT);
  }
  execute_firewall_rules();
}

void manager::finalise() {
  validate_interfaces();
  data_.finalise();
  setup_conntracks();
}

void manager::setup_conntracks() {
  zlb::os::mutex_guard g(lock_);
  for (int i = 0; i < CONNTRACK_COUNT; ++i) {
    bool wanted = data_.conntrack[i].load() != 0;
    // loaded_ starts out false, so a module that was never wanted is not unloaded, and a repeated
    // call runs nothing.
    if (wanted == loaded_[i]) continue;
    std::string name = CONNTRACK_MODULES[i];
    if (wanted) {
      run("modprobe  nf_conntrack_" + name);
      run("modprobe  nf_nat_" + name);
    } else {
      // The NAT helper depends on the tracking module, so it is unloaded first and loaded last.
      run("modprobe -r  nf_nat_" + name);
      run("modprobe -r  nf_conntrack_" + name);
    }
    loaded_[i] = wanted;
  }
}

interface::data* manager::get_class_interface(interface::interface_class cls, int n) {
  return arena_.interfaces.get_class_member(cls, n);
}

}  // namespace zt::qnv::firewall
