// The packet-matching part of the firewall's list entries and of the
// policy and QoS routes: which fields take part (the match bits), the
// interfaces, protocol, source MAC, addresses and port ranges, with their
// keys a to m in the entry's record.
#pragma once

#include <string>

#include "monitor/network/interface-data.h"
#include "zlb/configs/element.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::interface {
class manager;
}

namespace zt::qnv::firewall {

// Which fields of a packet_match take part.
enum match_bits : int {
  MATCH_INPUT = 1,
  MATCH_OUTPUT = 2,
  MATCH_PROTOCOL = 4,
  MATCH_SOURCE = 8,
  MATCH_SOURCE_PORTS = 16,
  MATCH_DESTINATION = 32,
  MATCH_DESTINATION_PORTS = 64,
  MATCH_MAC = 128,
};

inline constexpr int PROTOCOL_ICMP = 1;
inline constexpr int PROTOCOL_TCP = 6;
inline constexpr int PROTOCOL_UDP = 17;

class packet_match {
 public:
  // Parses the match keys of the entry's element; keys of other letters are
  // the entry's own and are left to it. Only the first key d counts.
  void update(zlb::configs::element& e);
  // Writes the record: the match keys, then the entry's own keys.
  void finalise(zlb::configs::element& e, const std::string& own);

  bool is_tcp_or_udp() const { return protocol == PROTOCOL_TCP || protocol == PROTOCOL_UDP; }
  // Clears bits 16 and 64 unless the protocol carries ports.
  void drop_ports_unless_tcp_or_udp();
  // The validation codes' checks of the source and destination parts: true
  // when the part is not matched or is usable.
  bool source_ok() const;
  bool source_ports_ok() const;
  bool destination_ok() const;
  bool destination_ports_ok() const;
  // Whether an interface it matches on is one the registry no longer
  // accepts.
  bool interfaces_gone(interface::manager& registry) const;

  int bits = 0;
  interface::interfaces input = interface::IFACE_LAN;
  interface::interfaces output = interface::IFACE_LAN;
  int protocol = 0;
  std::string mac;
  zlb::tcpip::address source;
  int source_prefix = -1;
  int source_first = -1;
  int source_last = -1;
  zlb::tcpip::address destination;
  int destination_prefix = -1;
  int destination_first = -1;
  int destination_last = -1;
};

// A port range as every entry takes it: the first port in 1..65535, the
// last -1 (a single port) or from the first up to 65535.
bool valid_port_range(int first, int last);

}  // namespace zt::qnv::firewall
