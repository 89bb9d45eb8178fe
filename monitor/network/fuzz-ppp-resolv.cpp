// Fuzz target: the resolver file pppd writes for a link. At most two servers
// are taken, each a dotted address that reads back the same.
#include "monitor/network/interface-data.h"
#include "monitor/network/ppp-secrets.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zlb::tcpip::address found[2];
  int count = zt::qnv::ppp::parse_nameservers(text, found);
  if (count < 0) std::abort();
  for (int i = 0; i < count && i < 2; ++i) {
    zlb::tcpip::address again;
    if (!zt::qnv::interface::parse_dotted(found[i].get_address_str().c_str(), again) || again != found[i]) std::abort();
  }
  return 0;
}
