// Fuzz target: the firewall's and the router's stored records, any text an
// element can hold, for each entry type (the first byte picks it). Parsing
// ends where the text stops making sense; written back and read again, a
// record that fits gives the same record; a validated entry is in use
// exactly when its code is 0, and a valid MAC filter holds a canonical MAC.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/network/firewall-entries.h"
#include "monitor/network/firewall-packet-filter.h"
#include "monitor/network/mac-address.h"
#include "monitor/network/router-entries.h"
#include "zlb/configs/agent.h"

namespace {

zlb::configs::agent& store() {
  static zlb::configs::agent s("/nonexistent/fuzz", 1, 100, false, false, false);
  return s;
}

template <typename Entry>
void round_trip(const std::string& text, bool validates) {
  Entry e(store(), 0);
  e.element.set(text.c_str());
  e.update();
  e.finalise();
  const std::string once = e.element.peek();
  e.update();
  e.finalise();
  if (once.size() < static_cast<std::size_t>(zlb::configs::element::max_value) && once != e.element.peek())
    std::abort();
  if (validates) {
    int code = e.validate();
    if ((code == 0) != static_cast<bool>(e.in_use) || code < 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  using namespace zt::qnv;
  switch (data[0] % 8) {
    case 0: round_trip<firewall::port_forward>(text, true); break;
    case 1: round_trip<firewall::custom_filter>(text, true); break;
    case 2: {
      firewall::mac_filter e(store(), 0);
      e.element.set(text.c_str());
      e.update();
      if (e.validate() == 0 && !services::is_canonical_mac_address(e.match.mac)) std::abort();
      break;
    }
    case 3: round_trip<firewall::custom_nat>(text, true); break;
    case 4: {
      firewall::packet_filter f(store(), false, 5, interface::CLASS_WAN, 1);
      f.element.set(text.c_str());
      f.update();
      f.finalise();
      const std::string once = f.element.peek();
      f.update();
      f.finalise();
      if (once != f.element.peek()) std::abort();
      break;
    }
    case 5: round_trip<router::static_route>(text, true); break;
    case 6: round_trip<router::policy_route>(text, true); break;
    default: round_trip<router::qos_route>(text, true); break;
  }
  return 0;
}
