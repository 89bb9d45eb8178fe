// What the network areas share with the dispatch: which read keys change
// the unit or show what only a writer may see, and the VRRP keys of the
// "services" area.
#pragma once

#include "zlb/web/request.h"

namespace zt::qnv::services {
class manager;
}

namespace zt::qnv::interface {
class manager;
}

namespace zt::qnv::web {

// "firewall" LIST "add": takes a new list entry.
bool firewall_get_needs_write(int argc, char const** argv);
// "services" "dhcpd" "static" "add" takes a new entry; "services" "zebra"
// "conf-file" shows the routing daemons' passwords.
bool services_get_needs_write(int argc, char const** argv);
// Only the first of the two changes the unit.
bool services_get_changes(int argc, char const** argv);

// The "vrrpd" keys; argv[0] "services", argv[1] "vrrpd", argv[2] the key.
void vrrpd_get(services::manager& m, interface::manager& registry, zlb::web::request& r, int argc,
               char const** argv);
void vrrpd_set(services::manager& m, interface::manager& registry, zlb::web::request& r, int argc,
               char const** argv);

}  // namespace zt::qnv::web
