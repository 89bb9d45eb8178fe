// The firewall list entries: records, parsing and validation codes.
#include "monitor/network/firewall-entries.h"

#include <cstdio>

#include "monitor/network/mac-address.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::firewall {

namespace {

// Fails the entry: out of use, with its code.
int refuse(list_entry& e, int code) {
  // The same call that returns the code clears in_use, so a check that fails through here can't
  // leave an entry in use from an earlier pass.
  e.in_use = false;
  return code;
}

int accept(list_entry& e) {
  e.in_use = true;
  return 0;
}

// A first port of -1 means no port is set and passes whatever last holds. Otherwise the pair
// follows valid_port_range: 8080 with -1 passes, 8080 with 8000 fails.
bool valid_forward_ports(int first, int last) {
  if (first == -1) return true;
  return valid_port_range(first, last);
}

// Each entry's own fields; the match's follow them in the record.
zlb::configs::field_table fields(port_forward& e) {
  using namespace zlb::configs;
  // The table refers to e's own members, so one table serves both parsing and writing and must not
  // outlive e. The match reads the same record, so a new letter here must stay clear of its a to
  // m.
  return {flag('o', e.in_use), flag('z', e.enabled), address('p', e.forward_address), number('q', e.forward_first),
          number('r', e.forward_last)};
}

zlb::configs::field_table fields(custom_filter& e) {
  using namespace zlb::configs;
  // Letters are only unique within one entry type: q and p are the chain and action here, but a
  // port and an address in a port forward.
  return {flag('o', e.in_use), flag('z', e.enabled), number('q', e.chain), number('p', e.action)};
}

zlb::configs::field_table fields(mac_filter& e) {
  using namespace zlb::configs;
  return {flag('o', e.in_use), flag('z', e.enabled), number('p', e.block_access), number('q', e.block_forwarding)};
}

// The record holds two d: the first is the match's protocol, the second the
// drop flag (counted in d_keys).
zlb::configs::field_table fields(custom_nat& e, int& d_keys) {
  using namespace zlb::configs;
  // The d reader keeps a reference to d_keys, so the caller's counter must outlive the table and
  // start at 0 for each read. For "d=6;...;d=1" the first d only raises the count to 1, and the
  // second makes it 2 and sets drop. A record with a single d leaves drop as it was.
  return {flag('o', e.in_use),
          flag('z', e.enabled),
          number('q', e.type),
          number('x', e.direction),
          other(
              'p',
              [&e](const char* v) { e.translation_interface = static_cast<interface::interfaces>(read_number(v)); },
              [&e] { return std::to_string(static_cast<int>(e.translation_interface)); }),
          address('r', e.first_address),
          address('s', e.last_address),
          number('t', e.first_port),
          number('u', e.last_port),
          other(
              'd', [&e, &d_keys](const char* v) { if (++d_keys == 2) e.drop = read_number(v) != 0; },
              [&e] { return std::string(e.drop ? "1" : "0"); })};
}

}  // namespace

// The format's pointer is kept, not its text, so it must outlive the entry; the four list types
// pass string literals. The element is initialised before name_format_, which is why its key is
// built from the parameter.
list_entry::list_entry(zlb::configs::agent& store, const char* name_format, int index)
    : element(store, key_for(name_format, index), ""), name_format_(name_format) {}

std::string list_entry::key_for(const char* name_format, int index) {
  // A name longer than max_key is cut to fit, and the format must take exactly one int.
  char name[zlb::configs::element::max_key + 1];
  std::snprintf(name, sizeof name, name_format, index);
  return name;
}

// Only the element's name changes, for example to "port-fwd-3" for index 3; the entry's fields and
// match stay as they are.
void list_entry::rekey(int index) { element.set_key(key_for(name_format_, index).c_str()); }

// --- port forwards ------------------------------------------------------------

port_forward::port_forward(zlb::configs::agent& store, int index) : list_entry(store, "port-fwd-%d", index) {}

void port_forward::update() {
  // The own fields and the match are read from the same record in two passes. The in_use read here
  // holds only until validate() decides it again.
  zlb::configs::read_fields(element, fields(*this));
  match.update(element);
}

void port_forward::finalise() { match.finalise(element, zlb::configs::fields_text(fields(*this))); }

int port_forward::validate() {
  // The match bits are not consulted: a TCP or UDP forward needs a destination port even if
  // MATCH_DESTINATION_PORTS is clear, so the default of -1 gives code 1.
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
  zlb::configs::read_fields(element, fields(*this));
  match.update(element);
}

void custom_filter::finalise() { match.finalise(element, zlb::configs::fields_text(fields(*this))); }

int custom_filter::validate() {
  // Traffic to the unit has no output interface, the unit's own no input.
  if (chain == CHAIN_INPUT) match.bits &= ~MATCH_OUTPUT;
  // The bit is cleared in the entry itself, so a later finalise() writes the reduced match.
  if (chain == CHAIN_OUTPUT) match.bits &= ~MATCH_INPUT;
  // Must precede the port checks, or leftover ports under a protocol without ports would refuse
  // the entry with 2 or 4.
  match.drop_ports_unless_tcp_or_udp();
  if (!match.source_ok()) return refuse(*this, 1);
  if (!match.source_ports_ok()) return refuse(*this, 2);
  if (!match.destination_ok()) return refuse(*this, 3);
  if (!match.destination_ports_ok()) return refuse(*this, 4);
  // Comes last because the steps above can clear bits: an ICMP filter with only MATCH_SOURCE_PORTS
  // (16) falls to 0 and is refused here.
  if (match.bits == 0) return refuse(*this, 5);
  return accept(*this);
}

// --- MAC filters ----------------------------------------------------------------

mac_filter::mac_filter(zlb::configs::agent& store, int index) : list_entry(store, "mac-filter-%d", index) {
  // Only a default: a record that holds a or b replaces it in update().
  match.bits = MATCH_INPUT;
  match.input = interface::IFACE_LAN;
}

void mac_filter::update() {
  zlb::configs::read_fields(element, fields(*this));
  match.update(element);
}

void mac_filter::finalise() { match.finalise(element, zlb::configs::fields_text(fields(*this))); }

int mac_filter::validate() {
  // The MAC address alone decides; neither the match bits nor the two block settings are looked
  // at.
  in_use = services::validate_mac_address(match.mac);
  return in_use ? 0 : 1;
}

// --- custom NAT -----------------------------------------------------------------

custom_nat::custom_nat(zlb::configs::agent& store, int index) : list_entry(store, "custom-nat-%d", index) {}

void custom_nat::update() {
  // Starts at 0 for each read. A counter left at 2 would number the next record's keys 3 and 4,
  // and drop would never be read again.
  int d_keys = 0;
  zlb::configs::read_fields(element, fields(*this, d_keys));
  match.update(element);
}

void custom_nat::finalise() {
  // Writing never touches the counter; the table just needs one. The match's text goes first,
  // which gives the two d the order update() counts on.
  int d_keys = 0;
  match.finalise(element, zlb::configs::fields_text(fields(*this, d_keys)));
}

int custom_nat::validate() {
  if (type == NAT_DESTINATION) {
    // Only destination NAT looks at the direction, and takes 0 or 2; a 1 or 3 is refused.
    if (direction != 0 && direction != NAT_FROM_UNIT) return refuse(*this, 1);
    if (direction == NAT_FROM_UNIT) match.bits &= ~MATCH_INPUT;
  }
  match.drop_ports_unless_tcp_or_udp();
  if (!match.source_ok()) return refuse(*this, 2);
  if (!match.source_ports_ok()) return refuse(*this, 3);
  if (!match.destination_ok()) return refuse(*this, 4);
  if (!match.destination_ports_ok()) return refuse(*this, 5);
  // A chosen interface stands in for the address, so first_address is required only under
  // IFACE_NONE.
  if (translation_interface == interface::IFACE_NONE && !first_address.is_valid_and_nonzero())
    return refuse(*this, 6);
  if (match.bits == 0) return refuse(*this, 7);
  return accept(*this);
}

}  // namespace zt::qnv::firewall
