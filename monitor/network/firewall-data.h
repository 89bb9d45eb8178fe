// Every packet-filter and NAT setting of the unit: the NAT and blocking
// flags of each pair of a LAN-like and a WAN interface, the four editable
// lists, one packet filter per LAN-like or WAN interface and per further
// class, the registered service accesses, the connection-tracking modules
// and the MAC filter policy, with their records.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "monitor/network/config-vector.h"
#include "monitor/network/firewall-entries.h"
#include "monitor/network/firewall-packet-filter.h"
#include "monitor/network/firewall-service-access.h"
#include "monitor/network/interface-manager.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"

namespace zt::qnv::firewall {

// One LAN-like interface and one WAN interface. The web thread changes the
// flags while the monitor thread builds rules.
struct interface_pair {
  int lan_id = 0;
  int wan_id = 0;
  // Traffic from the LAN-like interface out of the WAN interface is
  // masqueraded (1) or routed unchanged (0).
  std::atomic<int> napt{1};
  // Traffic from the WAN interface into the LAN-like interface passes the
  // stateful inspection (1) or is accepted (0).
  std::atomic<int> block{1};
};

// The connection-tracking helper modules, in the order of their flags.
inline constexpr const char* CONNTRACK_MODULES[] = {"ftp", "tftp", "h323", "pptp", "irc"};
inline constexpr int CONNTRACK_COUNT = 5;

class data {
 public:
  static constexpr int LIST_ENTRIES = 15;

  data(zlb::configs::agent& store, interface::manager& registry);
  virtual ~data();
  data(const data&) = delete;
  data& operator=(const data&) = delete;

  // The pair table, the packet filters and the service accesses' rows, from
  // the interfaces registered now.
  void setup_interfaces();
  // Parses every record; again is handed to the four lists.
  void update(bool again);
  void import();
  void finalise();
  // Takes out of use every entry that names an interface the registry no
  // longer accepts; true when it took one.
  bool validate_interfaces();

  int pair_count() const { return pair_count_; }
  interface_pair& pair(int row) { return pairs_[row]; }

  std::unique_ptr<interface_pair[]> pairs_;
  int pair_count_ = 0;
  config_vector<port_forward> port_forwards;
  std::vector<std::unique_ptr<packet_filter>> filters;
  // Registered by their owners, who keep them; never owned here.
  std::vector<service_access*> service_accesses;
  config_vector<custom_filter> custom_filters;
  std::atomic<int> mac_forwarding_policy{0};
  std::atomic<int> mac_access_policy{0};
  zlb::configs::element mac_policy_element;
  config_vector<mac_filter> mac_filters;
  config_vector<custom_nat> custom_nats;
  zlb::configs::element napt_element;
  zlb::configs::element block_element;
  std::atomic<int> conntrack[CONNTRACK_COUNT] = {};
  zlb::configs::element conntrack_element;
  interface::manager& registry;

 private:
  zlb::configs::agent& store_;
  void update_pairs(zlb::configs::element& e, bool napt);
  void finalise_pairs(zlb::configs::element& e, bool napt);
  void update_conntrack();
  void update_mac_policy();
};

}  // namespace zt::qnv::firewall
