// The SNMP settings read from store records of any bytes: the registry
// never holds more than ten users or communities or sinks, nor a name the
// agent's configuration file would split.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/snmp/snmp-config.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/lookup.h"

namespace zs = zt::qnv::snmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zt::platform::testing::temp_root root;
  static zlb::configs::agent store("/etc/config/qnv", 1, 200, true, false, false);
  static zs::Service service(zs::Identity{"Unit", "1.3.6.1.4.1.99911.1.5"});
  static const std::string keys[] = {
      "snmp-conf",          "snmp-num-trapsinks", "snmp-num-users",     "snmp-num-communities",
      "snmp-trapsink-0",    "snmp-trapsink-1",    "snmp-users-0",       "snmp-users-1",
      "snmp-users-2",       "snmp-communities-0", "snmp-communities-1", "snmp-communities-2",
  };
  // Up to twelve records separated by line feeds, in the order of the keys.
  std::string records[12];
  unsigned n = 0;
  for (size_t i = 0; i < size && n < 12; ++i) {
    if (data[i] == '\n')
      ++n;
    else if (data[i] != 0)
      records[n] += static_cast<char>(data[i]);
  }
  zs::config::CreateBaseElements(store);
  for (unsigned i = 0; i < 4; ++i) zlb::configs::GetOrCreateElement(store, keys[i], "")->set(records[i]);
  zs::config::CreateDynamicElements(store);
  for (unsigned i = 4; i < 12; ++i)
    if (zlb::configs::element* e = store.get(keys[i])) e->set(records[i]);
  zs::config::ConfigureServiceFromAgent(store, service);

  const zs::Service::Snapshot s = service.TakeSnapshot();
  if (s.users.size() > 10 || s.communities.size() > 10 + 2 || s.sinks.size() > 10) std::abort();
  for (const auto& u : s.users)
    if (zs::Service::SplitsLine(u.name)) std::abort();
  for (const auto& c : s.communities)
    if (zs::Service::SplitsLine(c.name)) std::abort();

  while (service.TrapSinkCount() > 0) service.RemoveTrapSink(0);
  for (const auto& u : s.users) service.DeleteUserByUID(u.id);
  for (const auto& c : s.communities) service.DeleteCommunityByCID(c.id);
  return 0;
}
