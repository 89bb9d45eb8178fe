// The owner of the unit's packet filter and NAT: its settings (data), their
// lifecycle with the service, and the rebuild of the whole rule set whenever
// interfaces change or a reload is asked for, each table loaded as one
// transaction over the layout of /etc/iptables-gw; also the
// connection-tracking helper modules and the marking and classification
// rules of the router's policy and QoS routes.
//
// No thread of its own: the start-up sequence, then the monitor thread, run
// the rebuilds; the web thread changes the settings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "monitor/network/command-runner.h"
#include "monitor/network/config-vector.h"
#include "monitor/network/firewall-data.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::router {
class policy_route;
class qos_route;
}  // namespace zt::qnv::router

namespace zt::qnv::firewall {

// The tag of traffic that entered through an interface (an id) or through
// any interface of a class, with bit 2 for traffic to the unit's own
// address there: 1, 3, 5 or 7 in the low bits, n in bits 8 to 15.
int make_mark(bool by_class, int n, bool local);
// The mask matching the tag whatever bit 2 is (65283), or with it (65287).
int make_mark_mask(bool local);
// Destination NAT entries tag their traffic with this mark (bit 28: bits 16
// to 27 carry the policy routes' tables); the filter accepts it.
inline constexpr unsigned long DNAT_MARK = 0x10000000UL;

// The line number iptables-restore names in its complaint ("Error occurred
// at line: 7", "line 7 failed"), or 0.
int restore_named_line(const std::string& complaint);
// Its first line as it may be shown: printable ASCII as it is, anything
// else as \xNN, and at most 160 characters of it.
std::string restore_complaint_shown(const std::string& complaint);

class manager {
 public:
  explicit manager(arena& a);
  virtual ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // Appends an owner's service access; the firewall never owns it. Owners
  // register during the service's construction, before setup_interfaces.
  void register_service_access(service_access* access);
  // The pair table, packet filters and service-access rows, once every
  // interface and every service access is registered.
  void setup_interfaces();
  void update(bool again);
  void import();
  // Corrects entries whose interfaces have gone, loads the connection
  // tracking modules, runs the once-only script and builds the rules.
  void start();
  // Every save: corrects the entries, writes the records, brings the
  // modules in line; the rules wait for the next rebuild.
  void finalise();
  bool validate_interfaces();

  // The whole rule set.
  void execute_firewall_rules();
  // The router's marking and classification rules, after its routes.
  void execute_policy_route_rules(config_vector<router::policy_route>& routes);
  void execute_qos_route_rules(config_vector<router::qos_route>& routes);
  void execute_dsl_rules() {}
  void setup_conntracks();

  data& get_data() { return data_; }
  // The lock every rebuild holds: the pages change the pair, filter, access
  // and module settings under it, so no rebuild sees half a change.
  zlb::os::mutex& get_lock() { return lock_; }
  command_runner& commands() { return commands_; }
  // The n-th interface of a class in the registry, or null.
  interface::data* get_class_interface(interface::interface_class cls, int n);

 private:
  // What a rebuild knows of one registered interface, taken at its start.
  struct iface_view {
    int id = 0;
    interface::interface_class cls = interface::CLASS_LAN;
    std::string device;
    bool active = false;
    int link_up = 0;
    zlb::tcpip::address address;
    zlb::tcpip::address netmask;
    std::vector<zlb::tcpip::address> extra_addresses;
    std::string alias_device;
    int alias_link_up = 0;
    const interface::aggregate_interface* aggregate = nullptr;
    // The registered members of its aggregate, in their order.
    std::vector<int> aggregate_members;
    bool qualifies() const { return active && link_up == 1; }
  };

  // The registry as the rules see it; interfaces whose device name could
  // not stand in a command line are left out, as if unregistered.
  void take_view();
  const iface_view* view(int id) const;
  // The interface's own addresses, valid and not zero, its own first.
  static std::vector<zlb::tcpip::address> addresses_of(const iface_view& v);

  // Appends the match options; false when the entry can give no rule (an
  // interface that is not registered, a MAC not in canonical form).
  bool build_match_string(const packet_match& m, std::string& out) const;
  void icmp_and_tcp_filters(packet_filter& f, bool by_class, int n);

  void execute_packet_tags();
  void setup_nat_rules();
  void setup_packet_inspection_rules();
  void setup_vpn_forwards();
  void execute_port_forwards();
  void execute_packet_filters();
  void execute_service_accesses();
  void execute_custom_filters();
  void execute_mac_filters();
  void execute_custom_nat();
  void gather_policy_route_rules(config_vector<router::policy_route>& routes);
  // A table's name and the lines of its transaction.
  using table_lines = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Runs the line, or while rules are gathered adds it to its table's
  // transaction; false when it was left out.
  bool run(const std::string& line);
  // The layout the reset script prints for the LAN's device, by table;
  // empty when there is none.
  table_lines layout(const std::string& lan_device);
  // Loads each table's gathered rules after the lines that empty the chains
  // they fill, with one iptables-restore --noflush: the table changes all at
  // once or, refused, not at all.
  void load_tables(table_lines tables);

  arena& arena_;
  command_runner commands_;
  bool loaded_[CONNTRACK_COUNT] = {};
  data data_;
  // One generator at a time: they share the runner and the module record.
  zlb::os::mutex lock_{false};
  std::map<int, iface_view> view_;
  // The rules of the rebuild under way, by table, in their order.
  bool gathering_ = false;
  std::map<std::string, std::vector<std::string>> gathered_;
};

}  // namespace zt::qnv::firewall
