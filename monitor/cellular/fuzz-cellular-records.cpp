// Fuzz target: a SIM holder's record and the cellular event records as a
// store may hold them, one per line ("wls-3g-sim-0", "wls-3g-event-config",
// "wls-3g-event-config-tgt"), read and written back. Reading what was written
// must give the same record again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/cellular/wls-3g-data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 100, false, false, false);
  static bool debug = false;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  std::string lines[3];
  for (std::size_t i = 0, at = 0; i < 3 && at <= text.size(); ++i) {
    std::size_t end = text.find('\n', at);
    lines[i] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() + 1 : end + 1;
  }
  zt::qnv::wls_3g::SimManager sim;
  sim.Init(debug, store, 0);
  zt::qnv::wls_3g::event_config events;
  events.init(store);
  store.get("wls-3g-sim-0")->set(lines[0].c_str());
  store.get("wls-3g-event-config")->set(lines[1].c_str());
  store.get("wls-3g-event-config-tgt")->set(lines[2].c_str());
  sim.Update();
  events.update();
  if (!sim.Finalise()) return 0;
  events.finalise();
  const std::string written = store.get("wls-3g-sim-0")->peek();
  sim.Update();
  sim.Finalise();
  if (written != store.get("wls-3g-sim-0")->peek()) std::abort();
  return 0;
}
