// The RADIUS client's record in the store.
#include "monitor/system/security-radius-config.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "monitor/system/security-radius-core.h"
#include "zlb/configs/lookup.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/report.h"

namespace zt::qnv::security::config {

namespace {

// The server as the record gives it: applied once both are read.
struct server_text {
  std::string host;
  bool port_given = false;
  unsigned long port = 0;
};

// "e=%d;s=%s;p=%d;g=%d;c=%s". The flag, the group and the secret go to the
// client as they are read, a refused group with its line; the secret is the
// record's last item and may hold any character, ";" included.
zlb::configs::field_table fields(radius_database& radius, server_text& server) {
  using zlb::configs::other;
  return {other(
              'e', [&radius](const char* v) { radius.Enabled(zlb::configs::read_number(v) != 0); },
              [&radius] { return std::string(radius.Enabled() ? "1" : "0"); }),
          zlb::configs::text('s', server.host),
          other(
              'p',
              [&server](const char* v) {
                server.port_given = true;
                server.port = std::strtoul(v, nullptr, 10);
              },
              [&server] { return std::to_string(static_cast<int>(server.port)); }),
          other(
              'g',
              [&radius](const char* v) {
                unsigned long gid = std::strtoul(v, nullptr, 10);
                if (!radius.DefaultGroup(static_cast<unsigned>(gid)))
                  std::cout << "Radius: default group " << gid << " refused, group " << radius.DefaultGroup()
                            << " kept" << std::endl;
              },
              [&radius] { return std::to_string(static_cast<int>(radius.DefaultGroup())); }),
          other(
              'c', [&radius](const char* v) { radius.SharedSecret(v); }, [&radius] { return radius.SharedSecret(); })};
}

}  // namespace

void CreateBaseElements(zlb::configs::agent& store) { zlb::configs::GetOrCreateElement(store, ELEMENT, ""); }

void ConfigureServiceFromAgent(zlb::configs::agent& store, radius_database& radius) {
  zlb::configs::element* e = store.get(ELEMENT);
  if (e == nullptr) return;
  server_text server;
  zlb::configs::read_fields(*e, fields(radius, server), 'c');
  if (server.port_given && !server.host.empty()) radius.Server(server.host, static_cast<unsigned>(server.port));
}

void WriteConfigurationToAgent(zlb::configs::agent& store, radius_database& radius) {
  zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, ELEMENT, "");
  if (!ZT_ASSERT(e != nullptr)) return;
  const zlb::tcpip::address a = radius.Server();
  server_text server{a.get_address_str(), true, a.get_host_port()};
  zlb::configs::write_fields(*e, fields(radius, server));
}

}  // namespace zt::qnv::security::config
