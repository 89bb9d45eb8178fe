// One network interface as the registry knows it: its fixed identity (id,
// label, device, class), its addressing settings and their record
// "iface-<label>", and the state last read from the kernel or posted by its
// owner. Also the ids, classes and event bits every manager uses.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "monitor/utils.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::interface {

// The fixed ids; the id decides label, device, class and owner.
enum interfaces : int {
  IFACE_LAN = 0,
  IFACE_WLS = 1,
  IFACE_LOOPBACK = 2,
  IFACE_SSL_VPN = 3,
  IFACE_WAN = 5,
  IFACE_WLS_CSD = 6,
  IFACE_IPSEC = 7,         // 7 + group + 4 x tunnel, up to 14
  IFACE_GRE = 15,          // 15 + n, up to 19
  IFACE_PPTP = 20,         // 20 + n, up to 22
  IFACE_SERIAL_PPP = 30,   // 30 + port
  IFACE_DSL = 40,          // never registered: names the DSL default route
  IFACE_NONE = 50,         // no interface
};

enum interface_class : int {
  CLASS_LAN = 0,   // LAN, Loopback
  CLASS_WAN = 1,   // WLS, WAN
  CLASS_VPN = 2,   // SSL VPN, IPsec, PPTP/L2TP
  CLASS_DIAL = 3,  // WLS CSD, serial PPP
  CLASS_GRE = 4,
};

// Addressing modes, key m of the settings.
enum modes : int { MODE_OFF = 0, MODE_STATIC = 1, MODE_DHCP = 2 };

// What a page may set: a mode, and an MTU (key t) in bytes.
inline constexpr zlb::configs::field_range MODES{MODE_OFF, MODE_DHCP};
inline constexpr zlb::configs::field_range MTUS{68, 1500};

// The settings element of an interface is this prefix and its label.
inline constexpr const char* ELEMENT_PREFIX = "iface-";

class data;
class probe;

// A named group of interfaces that the firewall and the pages treat as one;
// its owner fills it.
struct aggregate_interface {
  std::string label;
  std::string device_pattern;
  int first_id = 0;
  std::vector<data*> members;
};

// One queued event: the interface and the kinds of change.
struct event_record {
  enum bits : unsigned long {
    EVENT_STATE = 0x01,     // S: link state (or the alias device's)
    EVENT_ADDRESS = 0x02,   // A: address (or the alias device's)
    EVENT_NETMASK = 0x04,   // M
    EVENT_GATEWAY = 0x08,   // G: peer or gateway in use
    EVENT_EXTERNAL = 0x80,  // E: the trigger file was found
  };
  data* iface = nullptr;
  unsigned long events = 0;
};

// The letters of the bits in the order S, A, M, G, E.
std::string event_letters(unsigned long events);

class data {
 public:
  // Enters the settings element "iface-<label>" (empty default) in the store,
  // or the one of element_key when given.
  data(zlb::configs::agent& store, int id, const char* label, const char* device, interface_class cls,
       bool configurable, const std::atomic<probe*>* kernel, const char* element_key = nullptr);
  data(const data&) = delete;
  data& operator=(const data&) = delete;

  // 0 when not active, else 1 while the link is up, else 2.
  int service_state() const;
  // Refreshes the four traffic totals from the kernel while the link is up.
  void UpdateCounters();
  // Parses the settings element; the addressing keys only when configurable.
  // A key whose value does not parse leaves its field as it was.
  void update();
  // Writes the settings back: m mode, d name-server use, i address,
  // n netmask, g gateway, t MTU.
  void finalise();

  // An owner that evaluates its own interface reports its link state and
  // event bits here and then wakes the registry; bits add up until taken.
  void post_events(unsigned bits);

  const int id;
  std::string label;
  std::string device;
  // A second device evaluated with this one (a dial-on-demand PPP device);
  // a name that is not [A-Za-z0-9._-]{1,15} is ignored.
  std::string alias_device;
  const interface_class if_class;
  std::atomic<bool> owner_evaluated{false};
  std::atomic<unsigned> posted_events{0};
  aggregate_interface* aggregate = nullptr;
  bool active = true;
  bool route_by_device = false;
  const bool configurable;
  int mode = MODE_OFF;
  zlb::tcpip::address address;
  zlb::tcpip::address netmask{0xFFFFFF00UL, 0};
  zlb::tcpip::address gateway;
  int mtu = 1500;
  int applied_mtu = 0;
  bool use_dns = false;
  bool in_routing = true;
  std::vector<zlb::tcpip::address> extra_addresses;
  zlb::configs::element element;
  int applied_mode = MODE_OFF;
  // Owners of their own interfaces write it from their threads.
  std::atomic<int> link_up{0};
  int alias_link_up = 0;
  unsigned char hw_address[6] = {};
  zlb::tcpip::address current_address;
  zlb::tcpip::address current_netmask;
  zlb::tcpip::address peer_address;
  // Guarded by lock: PPP and DHCP write them from other threads.
  zlb::tcpip::address dns_servers[2];
  zlb::tcpip::address alias_address;
  zlb::tcpip::address alias_peer;
  std::string domain;
  bool in_error = false;
  // Guarded by lock.
  Counter64BitSetFrom32Bit rx_packets;
  Counter64BitSetFrom32Bit tx_packets;
  Counter64BitSetFrom32Bit rx_bytes;
  Counter64BitSetFrom32Bit tx_bytes;
  // Guards evaluation against the owners that write the state; always taken
  // after the registry's own lock.
  zlb::os::mutex lock{false};

 private:
  friend class manager;
  // Zeroes the totals and their last readings (a new link).
  void clear_counters();
  zlb::configs::field_table fields();

  // The registry's source of the kernel's state.
  const std::atomic<probe*>* kernel_;
};

// A dotted IPv4 address (four decimal parts), never a name: nothing is
// looked up. False, and the address left alone, for anything else.
bool parse_dotted(const char* text, zlb::tcpip::address& out);
// A device name the registry accepts from outside: [A-Za-z0-9._-]{1,15}.
bool valid_device_name(const std::string& name);

}  // namespace zt::qnv::interface
