// The RADIUS client's record in the store.
#include "monitor/system/security-radius-config.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "monitor/system/security-radius-core.h"
#include "zlb/configs/lookup.h"
#include "zlb/configs/tokenise.h"
#include "zlb/log/report.h"

namespace zt::qnv::security::config {

void CreateBaseElements(zlb::configs::agent& store) { zlb::configs::GetOrCreateElement(store, ELEMENT, ""); }

void ConfigureServiceFromAgent(zlb::configs::agent& store, radius_database& radius) {
  zlb::configs::element* e = store.get(ELEMENT);
  if (e == nullptr) return;
  std::string host;
  bool port_given = false;
  unsigned long port = 0;
  char* value = nullptr;
  char* next = nullptr;
  // The secret is the record's last item and may hold any character, ";"
  // included.
  while (char key = zlb::configs::tokenise_element(*e, ';', value, next, 'c')) {
    switch (key) {
      case 'g': {
        unsigned long gid = std::strtoul(value, nullptr, 10);
        if (!radius.DefaultGroup(static_cast<unsigned>(gid)))
          std::cout << "Radius: default group " << gid << " refused, group " << radius.DefaultGroup() << " kept"
                    << std::endl;
        break;
      }
      case 'e':
        radius.Enabled(std::strtol(value, nullptr, 10) != 0);
        break;
      case 'c':
        radius.SharedSecret(value);
        break;
      case 's':
        host = value;
        break;
      case 'p':
        port_given = true;
        port = std::strtoul(value, nullptr, 10);
        break;
      default:
        break;
    }
  }
  if (port_given && !host.empty()) radius.Server(host, static_cast<unsigned>(port));
}

void WriteConfigurationToAgent(zlb::configs::agent& store, radius_database& radius) {
  zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, ELEMENT, "");
  if (!ZT_ASSERT(e != nullptr)) return;
  const zlb::tcpip::address server = radius.Server();
  e->formatted_set("e=%d;s=%s;p=%d;g=%d;c=%s", radius.Enabled() ? 1 : 0, server.get_address_str().c_str(),
                   static_cast<int>(server.get_host_port()), static_cast<int>(radius.DefaultGroup()),
                   radius.SharedSecret().c_str());
}

}  // namespace zt::qnv::security::config
