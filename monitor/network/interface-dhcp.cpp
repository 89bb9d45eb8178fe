// The DHCP client's information file and the registry's up script.
#include "monitor/network/interface-dhcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "monitor/file-writer.h"
#include "monitor/network/interface-data.h"
#include "monitor/shell-escape.h"
#include "platform/root.h"

namespace zt::qnv::interface {

namespace {

constexpr std::size_t MAX_DOMAIN = 253;
constexpr mode_t SCRIPT_MODE = 0700;

// The address up to white space, ',' or the end; the character it ended at
// (0 at the end) goes to stop.
std::string_view take_address(std::string_view text, char& stop) {
  std::size_t first = text.find_first_not_of(" \t");
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  std::size_t end = text.find_first_of(" \t\r,");
  stop = end == std::string_view::npos ? '\0' : text[end];
  return end == std::string_view::npos ? text : text.substr(0, end);
}

zlb::tcpip::address dotted_or_invalid(std::string_view text) {
  zlb::tcpip::address a;
  std::string copy(text);
  if (!parse_dotted(copy.c_str(), a)) a.invalidate();
  return a;
}

bool starts_with(std::string_view line, std::string_view key) { return line.substr(0, key.size()) == key; }

}  // namespace

dhcp_info parse_dhcp_info(std::string_view text) {
  dhcp_info info;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (starts_with(line, "DNS=")) {
      char stop;
      std::string_view rest = line.substr(4);
      info.dns = true;
      info.dns_servers[0] = dotted_or_invalid(take_address(rest, stop));
      info.second_dns = false;
      if (stop == ',') {
        std::size_t first = rest.find_first_not_of(" \t");
        rest = rest.substr(rest.find(',', first) + 1);
        info.dns_servers[1] = dotted_or_invalid(take_address(rest, stop));
        info.second_dns = true;
      }
    } else if (starts_with(line, "DOMAIN=")) {
      std::string_view domain = line.substr(7);
      info.domain_given = true;
      info.domain = valid_domain_name(domain) ? std::string(domain) : std::string();
    } else if (starts_with(line, "GATEWAY=")) {
      char stop;
      info.gateway_given = true;
      info.gateway = dotted_or_invalid(take_address(line.substr(8), stop));
    }
  }
  return info;
}

bool valid_domain_name(std::string_view text) {
  if (text.size() > MAX_DOMAIN) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string dhcp_info_path(const std::string& device) { return "/etc/config/dhcpcd-" + device + ".info"; }
std::string dhcp_cache_path(const std::string& device) { return "/etc/config/dhcpcd-" + device + ".cache"; }
std::string dhcp_pid_path(const std::string& device) { return "/var/run/dhcpcd-" + device + ".pid"; }
std::string dhcp_up_script_path(const std::string& device) { return "/tmp/dhcp-up." + device; }
std::string trigger_path(const std::string& device) { return "/tmp/ifev." + device; }

bool write_dhcp_up_script(const std::string& device) {
  std::string text;
  try {
    // The client runs it on the unit: the paths inside are the unit's.
    text = "#!/bin/sh\n"
           "echo 1 > " + EscapeShellCharacters(zt::platform::unit_path(trigger_path(device))) + "\n"
           "sh " + EscapeShellCharacters(zt::platform::unit_path("/etc/ip-up")) + "\n";
  } catch (...) {
    return false;  // a name no shell word can carry
  }
  // In a directory everybody writes to, a file or link someone left there is
  // never opened: it goes, and the script is made new.
  return zt::qnv::write_new_file(dhcp_up_script_path(device), text, SCRIPT_MODE);
}

}  // namespace zt::qnv::interface
