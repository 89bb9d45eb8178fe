// Fuzz target: bytes from the GPS port, cut into reads as the port would
// deliver them (the first byte gives the read size), through the line
// splitter and the sentence parser. A stored fix is always a known quality.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/cellular/wls-gps.h"
#include "zlb/configs/agent.h"

namespace {

class no_module : public zt::qnv::wls_3g::gps_module_link {
 public:
  bool ready_to_send_at_command() override { return false; }
  zt::qnv::wls_3g::ATCommandResponse send_at_command(std::string const&, std::string&) override {
    return zt::qnv::wls_3g::not_ready;
  }
  void restart_module(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zt::qnv::wls_3g;
  static zlb::configs::agent store("/etc/config/fuzz", 1, 10, false, false, false);
  static no_module module;
  static GPSManager gps(store, module, zt::qnv::FactoryConfig::ModuleType(5));
  static bool quiet = [] {
    gps.Configure(false, 0, false);  // no log lines
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % GPSMonitor::read_size;
  GPSMonitor reader(gps);
  const char* text = reinterpret_cast<const char*>(data + 1);
  for (std::size_t at = 0; at + 1 < size; at += step) {
    std::size_t n = size - 1 - at < step ? size - 1 - at : step;
    reader.receive(text + at, n);
  }
  GPSPosition p = gps.GetPosition();
  if (static_cast<unsigned>(p.quality) > 8) std::abort();
  // Each line on its own as well.
  reader.ParseLine(std::string(text, size - 1));
  if (static_cast<unsigned>(gps.GetPosition().quality) > 8) std::abort();
  return 0;
}
