// The entries of the firewall's four editable lists: port forwards, custom
// filters, MAC filters and custom NAT entries. Each is the entry type of a
// config_vector list: its element is named after the list and its index, its
// record holds its own keys after the match keys, and validate() puts it in
// use (0) or takes it out of use (an error code for the page).
#pragma once

#include <string>

#include "monitor/network/firewall-match.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::firewall {

// Where a custom filter applies.
enum filter_chains : int { CHAIN_FORWARD = 0, CHAIN_INPUT = 1, CHAIN_OUTPUT = 2 };
// What a custom NAT entry translates: 0 source, 1 destination, 2 and above
// one to one.
enum nat_types : int { NAT_SOURCE = 0, NAT_DESTINATION = 1, NAT_ONE_TO_ONE = 2 };
// A destination NAT entry's direction: 2 traffic the unit sends, any other
// value incoming traffic.
inline constexpr int NAT_FROM_UNIT = 2;

// Common to the four: the in-use and enabled flags, the match and the
// element under its indexed name.
class list_entry {
 public:
  list_entry(zlb::configs::agent& store, const char* name_format, int index);
  virtual ~list_entry() = default;
  list_entry(const list_entry&) = delete;
  list_entry& operator=(const list_entry&) = delete;

  // The element under the name for a new index.
  void rekey(int index);

  bool in_use = false;
  bool enabled = true;
  packet_match match;
  zlb::configs::element element;

 protected:
  // The element's name for an index.
  static std::string key_for(const char* name_format, int index);

 private:
  const char* name_format_;
};

class port_forward : public list_entry {
 public:
  port_forward(zlb::configs::agent& store, int index);
  void update();
  void finalise();
  int validate();

  // The inside host and its first and last port (-1: none); the rules use
  // the first alone.
  zlb::tcpip::address forward_address;
  int forward_first = -1;
  int forward_last = -1;
};

class custom_filter : public list_entry {
 public:
  custom_filter(zlb::configs::agent& store, int index);
  void update();
  void finalise();
  int validate();

  int chain = CHAIN_FORWARD;
  // 0 accept, any other value drop.
  int action = 0;
};

class mac_filter : public list_entry {
 public:
  // Matches what arrives on the LAN.
  mac_filter(zlb::configs::agent& store, int index);
  void update();
  void finalise();
  int validate();

  // 1 drops, any other value lets the traffic pass.
  int block_forwarding = 0;
  int block_access = 0;
};

class custom_nat : public list_entry {
 public:
  custom_nat(zlb::configs::agent& store, int index);
  void update();
  void finalise();
  int validate();

  int type = NAT_SOURCE;
  int direction = 0;
  // IFACE_NONE: the translation address comes from the first and last
  // addresses.
  interface::interfaces translation_interface = interface::IFACE_NONE;
  zlb::tcpip::address first_address;
  zlb::tcpip::address last_address;
  int first_port = -1;
  int last_port = -1;
  // Destination NAT: also drop traffic addressed to the target itself.
  bool drop = false;
};

}  // namespace zt::qnv::firewall
