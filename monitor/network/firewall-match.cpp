// The packet match's record and checks.
#include "monitor/network/firewall-match.h"

#include "monitor/network/interface-manager.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::firewall {

namespace {

constexpr int LAST_PORT = 65535;

bool in_port_range(int port) { return port >= 1 && port <= LAST_PORT; }

// The setter and getter hold a reference to member, which must outlive the table. The number is
// cast without a range check; interfaces_gone() later asks the registry about it.
zlb::configs::field other_interface(char letter, interface::interfaces& member) {
  return zlb::configs::other(
      letter, [&member](const char* v) { member = static_cast<interface::interfaces>(zlb::configs::read_number(v)); },
      [&member] { return std::to_string(static_cast<int>(member)); });
}

// The match's fields come first in its entry's record, the entry's own
// after them. Only the first d is the protocol (protocol_seen): a custom NAT
// record's second d is its drop flag.
zlb::configs::field_table fields(packet_match& m, bool& protocol_seen) {
  using namespace zlb::configs;
  return {number('a', m.bits),
          other_interface('b', m.input),
          other_interface('c', m.output),
          other(
              'd',
              [&m, &protocol_seen](const char* v) {
                // Without the flag, a custom NAT record "d=6;...;d=1" would end with protocol 1,
                // ICMP, in place of TCP.
                if (!protocol_seen) m.protocol = read_number(v);
                protocol_seen = true;
              },
              [&m] { return std::to_string(m.protocol); }),
          text('m', m.mac),
          address('e', m.source),
          number('f', m.source_prefix),
          number('g', m.source_first),
          number('h', m.source_last),
          address('i', m.destination),
          number('j', m.destination_prefix),
          number('k', m.destination_first),
          number('l', m.destination_last)};
}

}  // namespace

bool valid_port_range(int first, int last) {
  // The first port must be a real one, so -1 or 0 fails here. With 80 as the first, a last of -1
  // or 90 passes and 79 fails.
  if (!in_port_range(first)) return false;
  return last == -1 || (last >= first && last <= LAST_PORT);
}

void packet_match::update(zlb::configs::element& e) {
  // Local to each read, so that reading the record again takes the new protocol.
  bool protocol_seen = false;
  zlb::configs::read_fields(e, fields(*this, protocol_seen));
}

void packet_match::finalise(zlb::configs::element& e, const std::string& own) {
  bool protocol_seen = false;
  // Both parts go into one set, since a separate write for the entry's own keys would replace the
  // match's.
  e.formatted_set("%s;%s", zlb::configs::fields_text(fields(*this, protocol_seen)).c_str(), own.c_str());
}

void packet_match::drop_ports_unless_tcp_or_udp() {
  // The protocol number decides, whether or not MATCH_PROTOCOL is set. ICMP with bits 84 (4 + 16 +
  // 64) keeps 4; the port values stay, only their bits go.
  if (!is_tcp_or_udp()) bits &= ~(MATCH_SOURCE_PORTS | MATCH_DESTINATION_PORTS);
}

// An address that takes no part is never a reason to refuse, whatever it holds; the three checks
// below follow the same pattern.
bool packet_match::source_ok() const { return !(bits & MATCH_SOURCE) || source.is_valid_and_nonzero(); }

bool packet_match::source_ports_ok() const {
  return !(bits & MATCH_SOURCE_PORTS) || valid_port_range(source_first, source_last);
}

bool packet_match::destination_ok() const {
  return !(bits & MATCH_DESTINATION) || destination.is_valid_and_nonzero();
}

bool packet_match::destination_ports_ok() const {
  return !(bits & MATCH_DESTINATION_PORTS) || valid_port_range(destination_first, destination_last);
}

bool packet_match::interfaces_gone(interface::manager& registry) const {
  // An interface counts only while its bit is set, so a stale number in an unused field does not
  // condemn the entry.
  if ((bits & MATCH_INPUT) && !registry.validate_interface(input)) return true;
  return (bits & MATCH_OUTPUT) && !registry.validate_interface(output);
}

}  // namespace zt::qnv::firewall
