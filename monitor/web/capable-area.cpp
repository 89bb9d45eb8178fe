// The "capable" area: which features the unit's pages offer.
#include "monitor/arena.h"
#include "monitor/system/gpio-service.h"
#include "monitor/web/web-service.h"
#include "zlb/web/arguments.h"

namespace zt::qnv::web {

namespace {

// Answers whether the unit offers a named feature: a name in this fixed table gets "1" whatever
// the brand or hardware, two further names are decided from the arena at run time, and any other
// name gets "-1".
constexpr char const* FEATURES[] = {
    "loopback-interface", "gre",    "vpn",      "astaro",         "ipsec",          "pptp",
    "cert",               "pptp-l2tp", "scep",  "power",          "snmp",           "dnp3",
    "syslog",             "ddns",   "vrrp",     "firewall-filters", "custom-routing", "rip-routing",
    "policy-routing",     "qos",    "ss-phonebook", "serial",     "email",
};

}  // namespace

bool service::capable_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "capable_get_handler", 2)) return true;
  char const* feature = argv[1];
  for (char const* f : FEATURES) {
    if (is(feature, f)) {
      r.set_result("1", false);
      return true;
    }
  }
  // These two depend on the unit. The first compares the factory brand and answers "-1" on a
  // mismatch, just like an unknown name; "gpio" answers 0 instead, also when the service pointer
  // is null.
  if (is(feature, "orvalink"))
    r.set_result(arena_.factory_config.brand == CLOUD_BRAND ? "1" : "-1", false);
  else if (is(feature, "gpio"))
    r.set_result(arena_.gpio != nullptr && arena_.gpio->has_gpio() ? 1 : 0);
  else
    r.set_result("-1", false);
  return true;
}

}  // namespace zt::qnv::web
