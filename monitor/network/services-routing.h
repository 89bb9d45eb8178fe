// The settings of the dynamic-DNS client and of the routing daemons, and the
// helpers the services manager uses on the daemons' files.
#pragma once

#include <atomic>
#include <string>

#include "monitor/network/firewall-service-access.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::services {

inline constexpr const char* INADYN_PROGRAM = "/bin/inadyn";
// The client's settings file: the options that hold the account, one a
// line, so the password never shows on a command line.
inline constexpr const char* INADYN_SETTINGS_FILE = "/etc/config/inadyn.conf";
inline constexpr const char* INADYN_CACHE_FILE = "/tmp/inadyn_ip.cache";
inline constexpr const char* ROUTING_ERRORS_FILE = "/tmp/dyn-errors";
inline constexpr const char* OSPF_PROGRAM = "/bin/ospfd";

// "dyndns-conf", "e=%d;s=%d;u=%s;p=%s" (the password last, so it may hold
// ";"), and "dyndns-dom", the host name. The texts are changed only under the
// services manager's mutex.
class dyndns_data {
 public:
  static constexpr unsigned PROVIDERS = 4;

  explicit dyndns_data(zlb::configs::agent& store);
  dyndns_data(const dyndns_data&) = delete;
  dyndns_data& operator=(const dyndns_data&) = delete;

  void update();
  void finalise();

  bool enabled = false;
  unsigned provider = 0;
  std::string user;
  std::string password;
  std::string host;
  std::atomic<bool> restart_requested{false};

  zlb::configs::element element;
  zlb::configs::element domain_element;

 private:
  zlb::configs::field_table fields();
};

// The RIP versions a page may set: all that ripd's "version" takes.
inline constexpr zlb::configs::field_range RIP_VERSIONS{1, 2};

// The classes RIP may take networks from, in the order they are written.
inline constexpr int interested_classes[] = {0, 1, 2, 4};

// "zebra-conf", "e=%d;a=%d;v=%d;p=%d;c=%d;b=%d;o=%d", with the firewall
// opening "Dynamic routing" for BGP, OSPF and RIP.
class zebra_data {
 public:
  explicit zebra_data(arena& a);
  zebra_data(const zebra_data&) = delete;
  zebra_data& operator=(const zebra_data&) = delete;

  void update();
  void finalise();

  firewall::service_access access;
  bool ospf_available = false;
  bool rip_enabled = false;
  bool rip_operator_config = false;
  unsigned rip_version = 1;
  bool rip_passive = false;
  unsigned rip_classes = 1;
  bool bgp_enabled = false;
  bool ospf_enabled = false;
  std::atomic<bool> restart_requested{false};

  zlb::configs::element element;

 private:
  zlb::configs::field_table fields();
};

// True when both files (unit paths) open and hold the same bytes.
bool file_compare(char const* first, char const* second);
// Each line of the file (a unit path) on standard output as
// "ROUTING: <name>: <line>".
void log_errors(char const* name, char const* path);

}  // namespace zt::qnv::services
