// The router's list entries and records: static routes, policy routes
// (traffic chosen by a packet match takes a routing table of its own) and
// QoS routes (traffic chosen by a match goes to one of three queues), the
// QoS settings of each WAN interface, and what the router applied to the
// kernel.
#pragma once

#include <string>

#include "monitor/network/firewall-match.h"
#include "monitor/network/interface-data.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::router {

// Which traffic a policy route takes: 0 forwarded by the unit, 2 sent by it.
enum policy_chains : int { CHAIN_FORWARDED = 0, CHAIN_FROM_UNIT = 2 };
// The QoS queues: 0 high priority, 1 normal, 2 low.
enum qos_queues : int { QUEUE_HIGH = 0, QUEUE_NORMAL = 1, QUEUE_LOW = 2 };

// Policy table n (1 to 4095) is the kernel's table n + 200.
inline int unique_id_to_table_id(int n) { return n + 200; }
inline constexpr int LAST_POLICY_TABLE = 4095;
inline constexpr unsigned POLICY_MARK_MASK = 0xfff0000;

class static_route {
 public:
  // "static-route-<index>", empty by default.
  static_route(zlb::configs::agent& store, int index);
  void update();
  void finalise();
  void rekey(int index);
  // 1 a netmask with a gap, 2 no target, 3 no gateway without an interface.
  int validate();

  bool in_use = false;
  bool enabled = true;
  zlb::tcpip::address target;
  zlb::tcpip::address netmask;
  interface::interfaces iface = interface::IFACE_NONE;
  zlb::tcpip::address gateway;
  int metric = 0;
  zlb::configs::element element;
};

class policy_route {
 public:
  policy_route(zlb::configs::agent& store, int index);
  void update();
  void finalise();
  void rekey(int index);
  // 1 chain, 2 source, 3 source ports, 4 destination, 5 destination ports,
  // 6 no gateway without an interface, 7 nothing to match.
  int validate();

  bool in_use = false;
  bool enabled = true;
  int chain = CHAIN_FORWARDED;
  firewall::packet_match match;
  interface::interfaces iface = interface::IFACE_NONE;
  zlb::tcpip::address gateway;
  zlb::configs::element element;
  // The policy table given at the last execution; 0: none.
  int table = 0;
};

class qos_route {
 public:
  qos_route(zlb::configs::agent& store, int index);
  void update();
  void finalise();
  void rekey(int index);
  // 1 source, 2 source ports, 3 destination, 4 destination ports, 5 nothing
  // but interfaces to match.
  int validate();

  bool in_use = false;
  bool enabled = true;
  firewall::packet_match match;
  int queue = QUEUE_HIGH;
  zlb::configs::element element;
};

// The queues of one WAN interface: on or off, and its link rate in kbit/s.
struct qos_config {
  int iface = interface::IFACE_NONE;
  bool enabled = false;
  int rate = 0;
};

// A static route in the kernel.
struct static_route_data {
  bool applied = false;
  zlb::tcpip::address target;
  zlb::tcpip::address netmask;
  zlb::tcpip::address gateway;
  std::string device;
  int metric = 0;
};

// A policy table in use.
struct policy_route_data {
  std::string device;
  zlb::tcpip::address gateway;
  bool device_route = false;
  int chain = 0;
  int table = 0;
  bool applied = false;
};

}  // namespace zt::qnv::router
