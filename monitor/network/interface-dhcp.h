// The DHCP client's side of the registry: the information file it writes for
// a device after each lease ("/etc/config/dhcpcd-<device>.info"), read here,
// and the up script the registry gives it, which leaves the trigger file
// that makes the next evaluation read the information file.
//
// The file's values come from a DHCP server: a name server or gateway is
// taken only as a dotted IPv4 address (never looked up), a domain only as a
// domain name.
#pragma once

#include <string>
#include <string_view>

#include "zlb/tcpip/address.h"

namespace zt::qnv::interface {

// What one information file says.
struct dhcp_info {
  // A "DNS=" line: the first server, and the second when the list went on
  // after a ','; a value that is not a dotted address reads as invalid.
  bool dns = false;
  zlb::tcpip::address dns_servers[2];
  bool second_dns = false;
  // A "DOMAIN=" line: the search domain, empty when the server's text is not
  // a domain name.
  bool domain_given = false;
  std::string domain;
  // A "GATEWAY=" line: the gateway; invalid when not a dotted address.
  bool gateway_given = false;
  zlb::tcpip::address gateway;
};

// Reads the text of an information file, line by line (the last line may
// lack its end).
dhcp_info parse_dhcp_info(std::string_view text);

// A domain name as the resolver file may carry it: letters, digits, '.' and
// '-', at most 253 characters (the empty text too).
bool valid_domain_name(std::string_view text);

// The unit paths of a device's files.
std::string dhcp_info_path(const std::string& device);
std::string dhcp_cache_path(const std::string& device);
std::string dhcp_pid_path(const std::string& device);
std::string dhcp_up_script_path(const std::string& device);
std::string trigger_path(const std::string& device);

// Writes the up script (mode 0700) afresh: whatever was at its path before,
// a planted link included, is removed first and never followed. False when
// it could not be written.
bool write_dhcp_up_script(const std::string& device);

}  // namespace zt::qnv::interface
