// Ethernet address checks.
#include "monitor/network/mac-address.h"

#include <netinet/ether.h>

#include <cstdio>

namespace zt::qnv::services {

// The reader accepts one-digit and upper-case bytes, so "0:1A:2b:3c:4d:5e" becomes
// "00:1a:2b:3c:4d:5e".
bool validate_mac_address(std::string& text) {
  ether_addr parsed;
  if (::ether_aton_r(text.c_str(), &parsed) == nullptr) return false;
  // Six pairs of digits, five colons and the terminating zero make 18.
  char canonical[18];
  const unsigned char* b = parsed.ether_addr_octet;
  std::snprintf(canonical, sizeof canonical, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  text = canonical;
  return true;
}

bool is_canonical_mac_address(const std::string& text) {
  // The check rewrites its argument, so it works on a copy.
  std::string copy = text;
  return validate_mac_address(copy) && copy == text;
}

}  // namespace zt::qnv::services
