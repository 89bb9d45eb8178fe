// Fuzz target: the digital I/O's records as a store may hold them, one per
// line (a point's record, "gpio-general", "gpio-general-email"), read and
// written back. Reading what was written must give the same record again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/system/gpio-service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 100, false, false, false);
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  std::string lines[3];
  for (int i = 0, at = 0; i < 3 && at <= static_cast<int>(text.size()); ++i) {
    std::size_t end = text.find('\n', static_cast<std::size_t>(at));
    lines[i] = text.substr(static_cast<std::size_t>(at), end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? static_cast<int>(text.size()) + 1 : static_cast<int>(end) + 1;
  }
  zt::qnv::gpio::point p(store, zt::qnv::gpio::input, 0);
  zt::qnv::gpio::data d(store);
  p.element.set(lines[0].c_str());
  store.get("gpio-general")->set(lines[1].c_str());
  store.get("gpio-general-email")->set(lines[2].c_str());
  p.update();
  d.update(false);
  d.update(true);
  p.finalise();
  d.finalise();
  const std::string written = p.element.peek();
  p.update();
  p.finalise();
  if (written != p.element.peek()) std::abort();
  return 0;
}
