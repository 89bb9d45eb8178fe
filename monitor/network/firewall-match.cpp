// The packet match's record and checks.
#include "monitor/network/firewall-match.h"

#include "monitor/network/interface-manager.h"
#include "monitor/network/record-fields.h"
#include "zlb/configs/tokenise.h"

namespace zt::qnv::firewall {

namespace {

constexpr const char* MATCH_FORMAT = "a=%d;b=%d;c=%d;d=%d;m=%s;e=%s;f=%d;g=%d;h=%d;i=%s;j=%d;k=%d;l=%d;%s";
constexpr int LAST_PORT = 65535;

bool in_port_range(int port) { return port >= 1 && port <= LAST_PORT; }

}  // namespace

bool valid_port_range(int first, int last) {
  if (!in_port_range(first)) return false;
  return last == -1 || (last >= first && last <= LAST_PORT);
}

void packet_match::update(zlb::configs::element& e) {
  char* value = nullptr;
  char* next = nullptr;
  bool protocol_seen = false;
  while (char key = zlb::configs::tokenise_element(e, ';', value, next, 0)) {
    switch (key) {
      case 'a': bits = record::number(value); break;
      case 'b': input = static_cast<interface::interfaces>(record::number(value)); break;
      case 'c': output = static_cast<interface::interfaces>(record::number(value)); break;
      case 'd':
        // A custom NAT record's second d is its drop flag.
        if (!protocol_seen) protocol = record::number(value);
        protocol_seen = true;
        break;
      case 'm': mac = value; break;
      case 'e': record::address(value, source); break;
      case 'f': source_prefix = record::number(value); break;
      case 'g': source_first = record::number(value); break;
      case 'h': source_last = record::number(value); break;
      case 'i': record::address(value, destination); break;
      case 'j': destination_prefix = record::number(value); break;
      case 'k': destination_first = record::number(value); break;
      case 'l': destination_last = record::number(value); break;
      default: break;
    }
  }
}

void packet_match::finalise(zlb::configs::element& e, const std::string& own) const {
  e.formatted_set(MATCH_FORMAT, bits, static_cast<int>(input), static_cast<int>(output), protocol, mac.c_str(),
                  source.get_address_str().c_str(), source_prefix, source_first, source_last,
                  destination.get_address_str().c_str(), destination_prefix, destination_first, destination_last,
                  own.c_str());
}

void packet_match::drop_ports_unless_tcp_or_udp() {
  if (!is_tcp_or_udp()) bits &= ~(MATCH_SOURCE_PORTS | MATCH_DESTINATION_PORTS);
}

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
  if ((bits & MATCH_INPUT) && !registry.validate_interface(input)) return true;
  return (bits & MATCH_OUTPUT) && !registry.validate_interface(output);
}

}  // namespace zt::qnv::firewall
