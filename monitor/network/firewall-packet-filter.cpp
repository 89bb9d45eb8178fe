// A packet filter's record.
#include "monitor/network/firewall-packet-filter.h"

#include <string>

#include "zlb/configs/field-table.h"

namespace zt::qnv::firewall {

namespace {

// A class filter is named by its class number and ignores id. The number is part of the stored
// key, so renumbering the classes would detach the saved filters.
std::string element_name(bool by_class, int id, interface::interface_class cls) {
  return by_class ? "pkt-filter-cls-" + std::to_string(static_cast<int>(cls)) : "pkt-filter-" + std::to_string(id);
}

zlb::configs::field_table fields(packet_filter& p) {
  using namespace zlb::configs;
  // The table's order is the order written, starting "z=1;b=0". Letters have their own meaning
  // here: a is the web port, not the match bits of a list entry.
  return {number('z', p.policy),           flag('b', p.syn_flood_limit), flag('c', p.tcp_flag_checks),
          flag('d', p.ping_flood_limit),   flag('e', p.icmp_type_checks), flag('f', p.web),
          number('a', p.web_port),         flag('w', p.secure_web),       number('h', p.secure_web_port),
          flag('g', p.telnet),             number('j', p.telnet_port),    flag('m', p.ssh),
          number('n', p.ssh_port),         flag('i', p.icmp),             flag('s', p.snmp),
          number('k', p.snmp_port)};
}

}  // namespace

// The policy passed in is the default until update() reads a z.
packet_filter::packet_filter(zlb::configs::agent& store, bool by_class_, int id_, interface::interface_class cls_,
                             int policy_)
    : by_class(by_class_), id(id_), cls(cls_), policy(policy_), element(store, element_name(by_class_, id_, cls_), "") {}

// Ports are taken as the record has them, even 70000. A rebuild puts the standard port in place,
// and the next finalise() writes that back, j=23 for telnet.
void packet_filter::update() { zlb::configs::read_fields(element, fields(*this)); }

void packet_filter::finalise() { zlb::configs::write_fields(element, fields(*this)); }

}  // namespace zt::qnv::firewall
