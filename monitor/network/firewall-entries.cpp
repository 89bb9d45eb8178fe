// The firewall list entries: records, parsing and validation codes.
#include "monitor/network/firewall-entries.h"

#include <cstdio>

#include "monitor/network/mac-address.h"
#include "monitor/network/record-fields.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::firewall {

namespace {

// Fails the entry: out of use, with its code.
int refuse(list_entry& e, int code) {
  e.in_use = false;
  return code;
}

int accept(list_entry& e) {
  e.in_use = true;
  return 0;
}

std::string format(const char* f, auto... values) {
  char buffer[zlb::configs::element::max_value + 1];
  std::snprintf(buffer, sizeof buffer, f, values...);
  return buffer;
}

bool valid_forward_ports(int first, int last) {
  if (first == -1) return true;
  return valid_port_range(first, last);
}

}  // namespace

list_entry::list_entry(zlb::configs::agent& store, const char* name_format, int index)
    : element(store, key_for(name_format, index), ""), name_format_(name_format) {}

std::string list_entry::key_for(const char* name_format, int index) {
  char name[zlb::configs::element::max_key + 1];
  std::snprintf(name, sizeof name, name_format, index);
  return name;
}

void list_entry::rekey(int index) { element.set_key(key_for(name_format_, index).c_str()); }

// --- port forwards ------------------------------------------------------------

port_forward::port_forward(zlb::configs::agent& store, int index) : list_entry(store, "port-fwd-%d", index) {}

void port_forward::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (key) {
      case 'o': in_use = record::flag(value); break;
      case 'z': enabled = record::flag(value); break;
      case 'p': record::address(value, forward_address); break;
      case 'q': forward_first = record::number(value); break;
      case 'r': forward_last = record::number(value); break;
      default: break;
    }
  }
  match.update(element);
}

void port_forward::finalise() {
  match.finalise(element, format("o=%d;z=%d;p=%s;q=%d;r=%d", in_use ? 1 : 0, enabled ? 1 : 0,
                                 forward_address.get_address_str().c_str(), forward_first, forward_last));
}

int port_forward::validate() {
  if (match.is_tcp_or_udp() && !valid_port_range(match.destination_first, match.destination_last))
    return refuse(*this, 1);
  if (!match.source_ok()) return refuse(*this, 2);
  if (!forward_address.is_valid_and_nonzero()) return refuse(*this, 3);
  if (!valid_forward_ports(forward_first, forward_last)) return refuse(*this, 4);
  return accept(*this);
}

// --- custom filters -------------------------------------------------------------

custom_filter::custom_filter(zlb::configs::agent& store, int index) : list_entry(store, "custom-filter-%d", index) {}

void custom_filter::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (key) {
      case 'o': in_use = record::flag(value); break;
      case 'z': enabled = record::flag(value); break;
      case 'q': chain = record::number(value); break;
      case 'p': action = record::number(value); break;
      default: break;
    }
  }
  match.update(element);
}

void custom_filter::finalise() {
  match.finalise(element, format("o=%d;z=%d;q=%d;p=%d", in_use ? 1 : 0, enabled ? 1 : 0, chain, action));
}

int custom_filter::validate() {
  // Traffic to the unit has no output interface, the unit's own no input.
  if (chain == CHAIN_INPUT) match.bits &= ~MATCH_OUTPUT;
  if (chain == CHAIN_OUTPUT) match.bits &= ~MATCH_INPUT;
  match.drop_ports_unless_tcp_or_udp();
  if (!match.source_ok()) return refuse(*this, 1);
  if (!match.source_ports_ok()) return refuse(*this, 2);
  if (!match.destination_ok()) return refuse(*this, 3);
  if (!match.destination_ports_ok()) return refuse(*this, 4);
  if (match.bits == 0) return refuse(*this, 5);
  return accept(*this);
}

// --- MAC filters ----------------------------------------------------------------

mac_filter::mac_filter(zlb::configs::agent& store, int index) : list_entry(store, "mac-filter-%d", index) {
  match.bits = MATCH_INPUT;
  match.input = interface::IFACE_LAN;
}

void mac_filter::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (key) {
      case 'o': in_use = record::flag(value); break;
      case 'z': enabled = record::flag(value); break;
      case 'p': block_access = record::number(value); break;
      case 'q': block_forwarding = record::number(value); break;
      default: break;
    }
  }
  match.update(element);
}

void mac_filter::finalise() {
  match.finalise(element,
                 format("o=%d;z=%d;p=%d;q=%d", in_use ? 1 : 0, enabled ? 1 : 0, block_access, block_forwarding));
}

int mac_filter::validate() {
  in_use = services::validate_mac_address(match.mac);
  return in_use ? 0 : 1;
}

// --- custom NAT -----------------------------------------------------------------

custom_nat::custom_nat(zlb::configs::agent& store, int index) : list_entry(store, "custom-nat-%d", index) {}

void custom_nat::update() {
  char* value = nullptr;
  char* next = nullptr;
  int d_keys = 0;
  while (char key = zlb::configs::tokenise_element(element, ';', value, next, 0)) {
    switch (key) {
      case 'o': in_use = record::flag(value); break;
      case 'z': enabled = record::flag(value); break;
      case 'q': type = record::number(value); break;
      case 'x': direction = record::number(value); break;
      case 'p': translation_interface = static_cast<interface::interfaces>(record::number(value)); break;
      case 'r': record::address(value, first_address); break;
      case 's': record::address(value, last_address); break;
      case 't': first_port = record::number(value); break;
      case 'u': last_port = record::number(value); break;
      case 'd':
        // The first d is the match's protocol.
        if (++d_keys == 2) drop = record::flag(value);
        break;
      default: break;
    }
  }
  match.update(element);
}

void custom_nat::finalise() {
  match.finalise(element, format("o=%d;z=%d;q=%d;x=%d;p=%d;r=%s;s=%s;t=%d;u=%d;d=%d", in_use ? 1 : 0,
                                 enabled ? 1 : 0, type, direction, static_cast<int>(translation_interface),
                                 first_address.get_address_str().c_str(), last_address.get_address_str().c_str(),
                                 first_port, last_port, drop ? 1 : 0));
}

int custom_nat::validate() {
  if (type == NAT_DESTINATION) {
    if (direction != 0 && direction != NAT_FROM_UNIT) return refuse(*this, 1);
    if (direction == NAT_FROM_UNIT) match.bits &= ~MATCH_INPUT;
  }
  match.drop_ports_unless_tcp_or_udp();
  if (!match.source_ok()) return refuse(*this, 2);
  if (!match.source_ports_ok()) return refuse(*this, 3);
  if (!match.destination_ok()) return refuse(*this, 4);
  if (!match.destination_ports_ok()) return refuse(*this, 5);
  if (translation_interface == interface::IFACE_NONE && !first_address.is_valid_and_nonzero())
    return refuse(*this, 6);
  if (match.bits == 0) return refuse(*this, 7);
  return accept(*this);
}

}  // namespace zt::qnv::firewall
