// Fuzz target: a PPTP/L2TP tunnel's three stored records, any texts the
// elements can hold (split at the first two 0x01 bytes). Read, written and
// read again, the settings are the same; a tunnel that validates gives an
// option file of exactly its own lines and an l2tpd section of six.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/vpn/pptp-l2tp-manager.h"
#include "zlb/configs/agent.h"

namespace {

zlb::configs::agent& store() {
  static zlb::configs::agent s("/nonexistent/fuzz", 1, 100, false, false, false);
  return s;
}

bool same(const zt::qnv::pptp_l2tp::tunnel_settings& a, const zt::qnv::pptp_l2tp::tunnel_settings& b) {
  return a.valid == b.valid && a.enabled == b.enabled && a.type == b.type && a.label == b.label && a.host == b.host &&
         a.domain == b.domain && a.user == b.user && a.password == b.password &&
         a.windows_server == b.windows_server && a.mtu == b.mtu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zt::qnv::pptp_l2tp;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  std::string parts[3];
  for (int i = 0, at = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? text.find('\x01', at) : std::string::npos;
    parts[i] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos) break;
    at = static_cast<int>(end) + 1;
  }
  static tunnel_config t(store(), 0);
  const char* keys[] = {"pptp-conf-other-0", "pptp-conf-host-dom-0", "pptp-conf-user-pass-0"};
  for (int i = 0; i < 3; ++i) store().get(keys[i])->set(parts[i].c_str());
  t.update();
  const tunnel_settings first = t.settings();
  t.finalise();
  bool fits = true;
  for (const char* k : keys)
    if (std::string(store().get(k)->peek()).size() + 1 >= static_cast<std::size_t>(zlb::configs::element::max_value))
      fits = false;
  t.update();
  if (fits && !same(first, t.settings())) std::abort();

  if (t.validate() == 0) {
    const std::string options = manager::option_file_text(0, t.settings());
    const long lines = std::count(options.begin(), options.end(), '\n');
    const long expected = t.type == PPTP ? (t.windows_server ? 15 : 10) : 7;
    if (lines != expected) std::abort();
    tunnel_settings all[manager::TUNNELS];
    all[0] = t.settings();
    all[0].type = L2TP;
    all[0].enabled = true;
    const std::string conf = manager::l2tpd_conf_text(zlb::tcpip::address(), all);
    if (std::count(conf.begin(), conf.end(), '\n') != 7) std::abort();
  }
  return 0;
}
