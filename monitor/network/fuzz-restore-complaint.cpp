// Fuzz target: what iptables-restore writes when it refuses a table. The
// line it names is never negative, and what is shown of its words is one
// line of printable text of bounded length.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/network/firewall-manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (zt::qnv::firewall::restore_named_line(text) < 0) std::abort();
  const std::string shown = zt::qnv::firewall::restore_complaint_shown(text);
  if (shown.size() > 160 + 3) std::abort();
  for (char c : shown)
    if (c < 0x20 || c > 0x7e) std::abort();
  return 0;
}
