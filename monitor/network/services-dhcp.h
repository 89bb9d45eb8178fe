// The DHCP server's settings (pool, lease times, fixed addresses) and the
// reader of its lease database that makes the lease table of the pages. The
// services manager writes the server's configuration file from them and
// supervises the server.
#pragma once

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "monitor/network/config-vector.h"
#include "monitor/network/interface-data.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::branding {
class manager;
}

namespace zt::qnv::services {

inline constexpr const char* DHCPD_CONFIG_FILE = "/etc/config/dhcpd.conf";
inline constexpr const char* DHCPD_LEASES_FILE = "/etc/config/dhcpd.leases";

// One fixed address: "dhcp-server-lease-%d", "v=%d;e=%d;l=%s;m=%s;i=%s".
class dhcpd_static_lease {
 public:
  dhcpd_static_lease(zlb::configs::agent& store, int index);
  dhcpd_static_lease(const dhcpd_static_lease&) = delete;
  dhcpd_static_lease& operator=(const dhcpd_static_lease&) = delete;

  void update();
  void finalise();
  void rekey(int index);
  // 0 and in use when the address is valid and not zero and the MAC reads
  // as one (rewritten in canonical form); 1 bad address, 2 bad MAC, out of
  // use.
  int validate();

  bool in_use = false;
  bool enabled = false;
  std::string label;
  std::string mac;
  zlb::tcpip::address address;
  zlb::configs::element element;

 private:
  zlb::configs::field_table fields();
};

// The lease times a page may set, in minutes: dhcpd.conf gets the seconds as
// a signed 32-bit number, and 35791394 minutes is the most that fits.
inline constexpr zlb::configs::field_range LEASE_MINUTES{1, 35791394};

// "dhcp-server", "e=%d;s=%s;n=%s;d=%d;m=%d", and the fixed-address list.
// The settings are changed by the pages and read by the monitor thread under
// the services manager's mutex; the flags are taken whole.
class dhcpd_data {
 public:
  dhcpd_data(zlb::configs::agent& store, const branding::manager& brand);
  dhcpd_data(const dhcpd_data&) = delete;
  dhcpd_data& operator=(const dhcpd_data&) = delete;

  // false: after the first pass (the list's entries); true: the record and
  // the entries' own records.
  void update(bool parse);
  void finalise();
  // Both pool addresses set and in the LAN's subnet; the lease times held
  // to sense. The result is kept in config_valid.
  bool validate_config(interface::data& lan);

  bool enabled = false;
  zlb::tcpip::address pool_start;
  zlb::tcpip::address pool_end;
  int default_lease = 1440;  // minutes
  int max_lease = 1440;      // minutes
  config_vector<dhcpd_static_lease> leases;

  std::atomic<bool> restart_requested{false};
  std::atomic<bool> clear_leases{false};
  std::atomic<bool> config_valid{false};
  std::atomic<bool> running{false};
  std::atomic<bool> lan_changed{false};

  zlb::configs::element element;

 private:
  zlb::configs::field_table fields();
};

// One lease of the server's database.
struct dhcp_lease {
  zlb::tcpip::address address;
  std::string mac;
  std::string hostname;
  std::time_t start = 0;
  std::time_t end = 0;
  bool active = true;

  void clear();
};

// Appends one table row per active lease of the server's database; the
// attributes go into every cell. The texts are escaped for the page: the
// host name is the client's own.
void parse_dhcp_leases_file(std::string& table, char const* attributes);

// The runs of characters that are not separators, appended to words.
void tokenise(const std::string& text, std::vector<std::string>& words, char const* separators);

// "&", "<", ">", '"' and "'" as character references.
std::string html_escape(const std::string& text);

}  // namespace zt::qnv::services
