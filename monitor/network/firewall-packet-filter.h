// What reaches the unit through one interface, or through every interface
// of a class: the default policy, the flood limits and checks, and the five
// services with their ports. The web thread changes the settings while the
// monitor thread builds rules from them, so each is read and written whole.
#pragma once

#include <atomic>

#include "monitor/network/interface-data.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"

namespace zt::qnv::firewall {

class packet_filter {
 public:
  // The filter of one interface ("pkt-filter-<id>"), or with by_class of
  // one class ("pkt-filter-cls-<class>").
  packet_filter(zlb::configs::agent& store, bool by_class, int id, interface::interface_class cls, int policy);
  packet_filter(const packet_filter&) = delete;
  packet_filter& operator=(const packet_filter&) = delete;

  void update();
  void finalise();

  const bool by_class;
  const int id;
  const interface::interface_class cls;

  // 0 accepts everything arriving; any other value only the allowed services.
  std::atomic<int> policy;
  std::atomic<int> syn_flood_limit{0};
  std::atomic<int> tcp_flag_checks{1};
  std::atomic<int> ping_flood_limit{0};
  std::atomic<int> icmp_type_checks{1};
  std::atomic<int> web{0};
  std::atomic<int> web_port{80};
  std::atomic<int> secure_web{0};
  std::atomic<int> secure_web_port{443};
  std::atomic<int> telnet{0};
  std::atomic<int> telnet_port{23};
  std::atomic<int> ssh{0};
  std::atomic<int> ssh_port{22};
  std::atomic<int> snmp{0};
  std::atomic<int> snmp_port{161};
  std::atomic<int> icmp{0};

  zlb::configs::element element;
};

}  // namespace zt::qnv::firewall
