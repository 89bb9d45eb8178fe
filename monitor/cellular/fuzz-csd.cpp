// Fuzz target: the CSD records as a store may hold them, one per line
// ("csd-config", "csd-mux-params", "csd-ppp-params", "csd-ppp-userpass"),
// read and written back; and the rest of the input as a "+CBST" command
// from a port. Written records read back to the same text, and the hold
// threshold and time-out stay in their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/cellular/wls-3g-csd-idle-host.h"
#include "monitor/service.h"
#include "zlb/configs/agent.h"

// The pipe reaches the arena, whose services' libraries refer to each other:
// the service object brings them all into the link, as in the daemon.
extern void (zt::qnv::service::*fuzz_csd_links_service)();
void (zt::qnv::service::*fuzz_csd_links_service)() = &zt::qnv::service::request_firewall_reload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zt::qnv::wls_3g::csd;
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 100, false, false, false);
  static zt::qnv::wls_3g::csd::idle_host unit;
  static data_pipe pipe(nullptr, unit, store);
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  std::string lines[5];
  for (std::size_t i = 0, at = 0; i < 5 && at <= text.size(); ++i) {
    std::size_t end = text.find('\n', at);
    lines[i] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() + 1 : end + 1;
  }
  zt::qnv::wls_3g::csd::data d;
  read_config(lines[0].c_str(), d);
  read_mux(lines[1].c_str(), d);
  read_ppp(lines[2].c_str(), d);
  read_userpass(lines[3].c_str(), d);
  std::string mux = mux_text(d), ppp = ppp_text(d), config = config_text(d);
  if (d.hold_threshold <= 0 || d.hold_threshold > 8192 || d.default_timeout_s <= 0) std::abort();
  zt::qnv::wls_3g::csd::data again;
  read_config(config.c_str(), again);
  read_mux(mux.c_str(), again);
  read_ppp(ppp.c_str(), again);
  if (config_text(again) != config || mux_text(again) != mux || ppp_text(again) != ppp) std::abort();

  zlb::serial::modem::command_context c;
  std::string command = "+CBST" + lines[4];
  c.text = command.c_str();
  c.length = static_cast<int>(command.size());
  int r = pipe.at_command_set_cbst(c);
  if (r > c.length || r < -1) std::abort();
  return 0;
}
