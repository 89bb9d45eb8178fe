// The unit's start-up network settings in the text files of its root: the
// interface files "/etc/ifconfig.<dev>", the key file "/etc/rc.conf" (host
// name, domain, default route, DHCP client switch), "/etc/dhclient.conf" and
// "/etc/resolv.conf"; up to five start-up routing rules kept in the
// configuration store; and the list of time-zone names. Changes take effect
// at the next start: nothing here touches the running kernel.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zlb::tcpip {

// The settings of one interface.
struct ip_config {
  // Static addressing; the DHCP client (1 or 2; reading gives 2).
  enum modes { static_address = 0, dhcp = 1, dhcp_on = 2 };
  explicit ip_config(const std::string& device = "") : name(device) {}
  std::string name;
  int mode = static_address;
  address addr;
  address netmask;
};

// One start-up routing rule: type 0 a host rule, any other a network rule.
struct route_config {
  int type = 0;
  address destination;
  address netmask;
  address gateway;
};

// Lines of a text file one at a time, over a buffer of 512 bytes: empty
// lines are skipped, a line longer than 511 bytes comes in pieces.
class line_reader {
 public:
  static constexpr int SIZE = 512;
  // 1 with *line at the next line, 0 at the end of the file, negative when
  // read fails. The first call for a file passes *line null; later calls
  // pass back the line the last one gave.
  int read_line(int fd, char** line);

 private:
  int fill(int fd, int held, char** line);
  char buffer_[SIZE] = {};
  // Bytes of the file in the buffer; the rest of it is zeros.
  int held_ = 0;
  bool eof_ = false;
};

// The readers' line tests, over one line without its end.
namespace net_files {
// True when the line sets key: after any blanks, the key and then '=', a
// blank or the end. Comment lines never do; "dhclient_flags=" does not set
// "dhclient".
bool line_sets(const char* line, const char* key);
// The text between the double quotes of key="text"; false when the line
// does not set key or the value is not quoted.
bool quoted_value(const char* line, const char* key, std::string& value);
// The address and netmask words of an interface file line
// "inet ADDRESS netmask MASK"; false for other lines (inet6, alias lines)
// or when either is missing.
bool inet_line(const char* line, std::string& address, std::string& netmask);
// The server word of a resolver line "nameserver SERVER".
bool nameserver_line(const char* line, std::string& server);
// A route record "type;destination;netmask;gateway" cut into its fields;
// false when a field is missing or empty.
bool route_fields(const char* record, unsigned long& type, std::string& destination, std::string& netmask,
                  std::string& gateway);
// Text that may stand in "/etc/rc.conf", which the boot scripts source:
// letters, digits, '.' and '-' only (empty is allowed).
bool rc_safe(const char* text);
// A device name fit for a file name: 1 to 15 of letters, digits, '_', '-',
// '.' and ':', and never "." or "..".
bool device_name(const std::string& name);
}  // namespace net_files

class net_config {
 public:
  static constexpr int ROUTE_RECORDS = 5;

  // Enters the five route records in the store.
  explicit net_config(zlb::configs::agent& store);
  ~net_config();
  net_config(const net_config&) = delete;
  net_config& operator=(const net_config&) = delete;

  // Applies the start-up rules and the platform's own set-up.
  void init();
  // The platform's hooks; on this platform the rules are applied by the
  // boot scripts, so the first two do nothing.
  void platform_init() {}
  bool exec_route_config() { return true; }
  void platform_constructor();
  void platform_destructor();

  // Results are 1 (true) or 0 (false).
  // Address, netmask and mode of the interface named in cfg; always 1.
  int get_iface_config(ip_config& cfg);
  // The interface file (which must exist; when the address is usable), the
  // DHCP switch, and for DHCP the client's file. Nothing changes on failure.
  int set_iface_config(ip_config& cfg);
  // The quoted values of "/etc/rc.conf"; empty when absent; always 1.
  int get_hostname(char* buffer, int size);
  int get_domain(char* buffer, int size);
  // Replace the key's line; an empty name removes it. 0 for text other than
  // letters, digits, '.' and '-', with the file unchanged.
  int set_hostname(const char* name);
  int set_domain(const char* name);
  // The default route, 0.0.0.0 when none; always 1.
  int get_default_gateway(address& gateway);
  // 0 when the address is not valid; 0.0.0.0 removes the line.
  int set_default_gateway(address& gateway);
  // Appends one new address per usable "nameserver" line; 0 when the file
  // cannot be opened. Free them with dns_cleanup.
  int get_dns_servers(std::list<address*>& servers);
  // Replaces the "nameserver" lines with those of the valid, non-zero
  // addresses, in order.
  int set_dns_servers(std::list<address*>& servers);
  void dns_cleanup(std::list<address*>& servers);
  // The seven time-zone names, in table order; always 1.
  int get_timezones(std::list<const char*>& names);

  // The valid rules in record order (invalid records are erased); always 1.
  // Free them with route_config_cleanup.
  int get_route_config(std::list<route_config*>& rules);
  // Into the first free record; 0 when all five are in use.
  int set_route_config(route_config& rule);
  // Rule index counted from 1; the later ones move up. 0 when there is no
  // such rule.
  int del_route_config(int index);
  void route_config_cleanup(std::list<route_config*>& rules);

 private:
  // The first quoted value of key in "/etc/rc.conf"; false when none.
  bool rc_value(const char* key, std::string& value);
  int read_quoted(const char* key, char* buffer, int size);

  zlb::configs::agent& store_;
  std::unique_ptr<zlb::configs::element> routes_[ROUTE_RECORDS];
  zlb::os::mutex lock_{false};
  // Each object reads with a buffer of its own.
  std::unique_ptr<line_reader> reader_;
};

}  // namespace zlb::tcpip
