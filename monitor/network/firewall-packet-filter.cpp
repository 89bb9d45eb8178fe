// A packet filter's record.
#include "monitor/network/firewall-packet-filter.h"

#include <string>

#include "monitor/network/record-fields.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::firewall {

namespace {

std::string element_name(bool by_class, int id, interface::interface_class cls) {
  return by_class ? "pkt-filter-cls-" + std::to_string(static_cast<int>(cls)) : "pkt-filter-" + std::to_string(id);
}

void set_flag(std::atomic<int>& field, const char* value) { field.store(record::flag(value) ? 1 : 0); }

}  // namespace

packet_filter::packet_filter(zlb::configs::agent& store, bool by_class_, int id_, interface::interface_class cls_,
                             int policy_)
    : by_class(by_class_), id(id_), cls(cls_), policy(policy_), element(store, element_name(by_class_, id_, cls_), "") {}

void packet_filter::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (key) {
      case 'z': policy.store(record::number(value)); break;
      case 'b': set_flag(syn_flood_limit, value); break;
      case 'c': set_flag(tcp_flag_checks, value); break;
      case 'd': set_flag(ping_flood_limit, value); break;
      case 'e': set_flag(icmp_type_checks, value); break;
      case 'f': set_flag(web, value); break;
      case 'a': web_port.store(record::number(value)); break;
      case 'w': set_flag(secure_web, value); break;
      case 'h': secure_web_port.store(record::number(value)); break;
      case 'g': set_flag(telnet, value); break;
      case 'j': telnet_port.store(record::number(value)); break;
      case 'm': set_flag(ssh, value); break;
      case 'n': ssh_port.store(record::number(value)); break;
      case 's': set_flag(snmp, value); break;
      case 'k': snmp_port.store(record::number(value)); break;
      case 'i': set_flag(icmp, value); break;
      default: break;
    }
  }
}

void packet_filter::finalise() {
  element.formatted_set("z=%d;b=%d;c=%d;d=%d;e=%d;f=%d;a=%d;w=%d;h=%d;g=%d;j=%d;m=%d;n=%d;i=%d;s=%d;k=%d",
                        policy.load(), syn_flood_limit.load(), tcp_flag_checks.load(), ping_flood_limit.load(),
                        icmp_type_checks.load(), web.load(), web_port.load(), secure_web.load(),
                        secure_web_port.load(), telnet.load(), telnet_port.load(), ssh.load(), ssh_port.load(),
                        icmp.load(), snmp.load(), snmp_port.load());
}

}  // namespace zt::qnv::firewall
