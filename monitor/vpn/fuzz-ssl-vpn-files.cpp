// Fuzz target: the SSL VPN's two client-file readers over one input. A first
// byte 'e' makes the rest a gateway export (its entries and the
// configuration built from them); otherwise the input is an OpenVPN client
// file imported by a manager of a service in the target's own unit root.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "monitor/service.h"
#include "monitor/vpn/astaro-parser.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "platform/root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'e') {
    std::map<std::string, std::string> entries;
    const char* error = nullptr;
    if (zt::qnv::Astaro::ParseEntries(data + 1, size - 1, entries, error)) {
      std::string config;
      if (zt::qnv::Astaro::BuildConfiguration(entries, config, error))
        for (char c : config)
          if (c == '\0' || c == '\r') std::abort();
    }
    return 0;
  }
  static zt::qnv::vpn::manager* manager = [] {
    static char dir[] = "/tmp/fuzz-ssl-vpn-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("ZT_ROOT", dir, 1);
    std::atexit([] { std::filesystem::remove_all(dir); });
    zt::platform::make_parent_dirs("/etc/config/x");
    static auto* s = new zt::qnv::service("/web");
    return new zt::qnv::vpn::manager(s->get_arena(), false);
  }();
  zt::platform::make_parent_dirs("/tmp/upload/c.ovpn");
  std::ofstream(zt::platform::unit_path("/tmp/upload/c.ovpn"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  manager->ImportOpenVPNConfiguration("/tmp/upload/c.ovpn", "", "unit");
  // Whatever was taken, every host is one safe word.
  if (!zt::qnv::vpn::host_safe(manager->settings().remote_host(0))) std::abort();
  return 0;
}
