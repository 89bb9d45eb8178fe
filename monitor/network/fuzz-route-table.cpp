// Fuzz target: the kernel's main routing table as "/proc/net/route" gives
// it, read for the default route of a metric (the first byte).
#include <cstdint>
#include <string>

#include "monitor/network/router-default-route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string table(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = zt::qnv::router::find_default_route(table, data[0] % 8);
  if (r.found && (r.device.empty() || r.device.find_first_of(" \t\n") != std::string::npos)) __builtin_trap();
  return 0;
}
