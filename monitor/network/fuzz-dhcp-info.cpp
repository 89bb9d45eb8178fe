// Fuzz target: the DHCP client's information file, whose values come from a
// DHCP server. A domain that passes must be a domain name; addresses are
// dotted or invalid.
#include "monitor/network/interface-dhcp.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zt::qnv::interface::dhcp_info info = zt::qnv::interface::parse_dhcp_info(text);
  if (info.domain_given && !zt::qnv::interface::valid_domain_name(info.domain)) std::abort();
  if (info.second_dns && !info.dns) std::abort();
  for (const auto& a : info.dns_servers)
    if (a.get_host_port() != 0) std::abort();
  return 0;
}
