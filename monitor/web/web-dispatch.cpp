// "qnvGet" and "qnvSet": the first word of a call names the area, the first
// row of the area's table with that name takes the call. A "full" row hands
// on every word; a row "without area" drops the area's name, so that the
// handler's first word is its key. Areas whose handlers are still to come
// answer "-1", as do unknown names and calls without any word.
#include <cstring>
#include <iostream>
#include <string>

#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-web.h"
#include "monitor/network/router-web.h"
#include "monitor/service.h"
#include "monitor/system/email-web.h"
#include "monitor/system/security-radius-web.h"
#include "monitor/system/time-service-web.h"
#include "monitor/web/network-areas.h"
#include "monitor/web/page-keepers.h"
#include "monitor/vpn/ipsec-web.h"
#include "monitor/web/web-service.h"
#include "monitor/snmp/snmp-web.h"
#include "platform/clock.h"
#include "zlb/web/arguments.h"

#ifndef ZT_COPYRIGHT_YEAR
#error "the build gives the copyright year"
#endif

namespace zt::qnv::web {

namespace {

// Routes the page calls to the code of each area. qnv_get_handler and qnv_set_handler first answer
// a few names themselves, such as "brand" or "commit", and pass the rest to dispatch, which
// searches GET_AREAS or SET_AREAS from the top. Write access is settled once for the whole set
// side, but row by row on the get side, where some reads also change the unit. qnv_get_changes
// consults the same get table without running a handler. The bool the handlers return is false on
// the path here that has already finished the request itself.
constexpr int UNKNOWN_AREA = -1;

using area_handler = int (*)(zt::qnv::arena& a, zlb::web::request& r, int argc, char const** argv);
// The areas that keep state in the web service itself.
using member_handler = bool (service::*)(zlb::web::request& r, int argc, char const** argv);

// The tables fill this by position, so the order of the fields is part of each row. A new field
// belongs at the end with a default, or the shorter rows would shift their values into the wrong
// places.
struct area {
  char const* name;
  // The handler sees the area's name as its first word.
  bool full;
  // Null while the area's handler is still to come.
  area_handler handler;
  // Takes precedence over handler when both are set, and receives the full words whatever "full"
  // says.
  member_handler member = nullptr;
  // A read that changes the unit or shows what only a writer may see.
  bool (*needs_write)(int argc, char const** argv) = nullptr;
  // A read that changes the unit (takes a new list entry, makes a file).
  bool (*changes)(int argc, char const** argv) = nullptr;
};

// Without a key: a backup is made.
bool backup_get_changes(int argc, char const**) { return argc < 2; }

// The key is the third word: "route", a list's name, "add". A shorter call has no such word and
// counts as a plain read.
bool route_get_changes(int argc, char const** argv) {
  char const* key = argument(argc, argv, 2);
  return key != nullptr && std::strcmp(key, "add") == 0;
}

// In the order of the pages' lookups.
const area GET_AREAS[] = {
    {"capable", true, nullptr, &service::capable_get_handler},
    {"internal", true, nullptr, &service::internal_get_handler},
    {"backup", true, nullptr, &service::backup_handler, nullptr, backup_get_changes},
    {"sec", false,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return security::web::GetHandler(r, argc, argv, a.radius);
     }},
    {"iface", true, nullptr, &service::iface_get_handler},
    {"wls-3g", true, nullptr, &service::wls_3g_get_handler, wls_3g::wls_get_needs_write, wls_3g::wls_get_needs_write},
    {"dsl", true, nullptr, &service::dsl_get_handler},
    {"snmp", false,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return snmp::web::GetHandler(r, argc, argv, a.snmp);
     }},
    {"alarms", true, nullptr, &service::alarms_get_handler},
    {"time-controller", false,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return time::WebGetHandler(r, argc, argv, a);
     }},
    {"firewall", true, nullptr, &service::firewall_get_handler, firewall_get_needs_write, firewall_get_needs_write},
    {"route", true,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       // "add" takes a new entry of a list: a change, not a read.
       char const* key = argument(argc, argv, 2);
       // The check sits in the row's own function instead of needs_write. After a refusal the
       // router code is not reached, so no entry is taken; the 1 returned is dropped by dispatch.
       if (key != nullptr && std::strcmp(key, "add") == 0 && !require_write_access(r)) return 1;
       return router::WebGetHandler(r, argc, argv, a);
     },
     nullptr, nullptr, route_get_changes},
    {"gre", true, nullptr, &service::gre_get_handler},
    {"services", true, nullptr, &service::services_get_handler, services_get_needs_write, services_get_changes},
    {"vpn", true, nullptr, &service::vpn_get_handler},
    {"ipsec", true,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return ipsec::WebGetHandler(r, argc, argv, a);
     }},
    {"pptp", true, nullptr, &service::pptp_get_handler},
    {"cert", true, nullptr, &service::certificates_get_handler},
    {"serial", true, nullptr, &service::serial_get_handler},
    {"gpio", true, nullptr, &service::gpio_get_handler},
    {"email", false,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return email::web::GetHandler(r, argc, argv, a.email);
     }},
    {"power", true, nullptr, &service::power_get_handler},
    {"dnp3", true,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       // Turns the bool into the int that area_handler asks for, with 0 for true. dispatch does
       // not look at the value.
       return service::dnp3_get_handler(a.dnp3, r, argc, argv) ? 0 : 1;
     }},
};

// No row sets needs_write or changes: qnv_set_handler has demanded write access before it gets
// here, and qnv_get_changes looks at GET_AREAS alone.
const area SET_AREAS[] = {
    {"internal", true, nullptr, &service::internal_set_handler},
    {"sec", false,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return security::web::SetHandler(r, argc, argv, a.radius);
     }},
    {"iface", true, nullptr, &service::iface_set_handler},
    {"wls-3g", true, nullptr, &service::wls_3g_set_handler},
    {"dsl", true, nullptr, &service::dsl_set_handler},
    {"snmp", false,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return snmp::web::SetHandler(r, argc, argv, a.snmp);
     }},
    {"time-controller", false,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return time::WebSetHandler(r, argc, argv, a);
     }},
    {"firewall", true, nullptr, &service::firewall_set_handler},
    {"route", true,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return router::WebSetHandler(r, argc, argv, a);
     }},
    {"gre", true, nullptr, &service::gre_set_handler},
    {"services", true, nullptr, &service::services_set_handler},
    {"vpn", true, nullptr, &service::vpn_set_handler},
    {"orvalink", true, nullptr, &service::orvalink_set_handler},
    {"ipsec", true,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return ipsec::WebSetHandler(r, argc, argv, a);
     }},
    {"pptp", true, nullptr, &service::pptp_set_handler},
    {"cert", true, nullptr, &service::certificates_set_handler},
    {"serial", true, nullptr, &service::serial_set_handler},
    {"gpio", true, nullptr, &service::gpio_set_handler},
    {"email", false,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return email::web::SetHandler(r, argc, argv, a.email);
     }},
    {"power", true, nullptr, &service::power_set_handler},
    {"dnp3", true,
     [](arena& a, zlb::web::request& r, int argc, char const** argv) {
       return service::dnp3_set_handler(a.dnp3, r, argc, argv) ? 0 : 1;
     }},
};

// Needs at least one word, which both callers check, since argv[0] is read at once. The first
// matching row decides: a member's own bool is passed on, a plain handler's int is ignored in
// favour of true.
template <std::size_t N>
bool dispatch(const area (&areas)[N], service& s, arena& a, zlb::web::request& r, int argc, char const** argv) {
  const std::string name = argv[0];
  for (const area& row : areas) {
    if (name != row.name) continue;
    // Asked before the handler runs, so a refused call leaves the unit untouched. It returns
    // without setting a result of its own, so as not to replace the refusal with "-1".
    if (row.needs_write != nullptr && row.needs_write(argc, argv) && !require_write_access(r)) return true;
    if (row.member != nullptr) return (s.*row.member)(r, argc, argv);
    // A row without either function leaves the loop and ends in the same "-1" as an unknown name.
    if (row.handler == nullptr) break;
    if (row.full)
      row.handler(a, r, argc, argv);
    else
      row.handler(a, r, argc - 1, argv + 1);
    // A row without area gets one word less: "email", "x", "y" arrives as "x", "y" with a count of
    // 2, and "email" alone arrives with a count of 0.
    return true;
  }
  r.set_result(UNKNOWN_AREA);
  return true;
}

}  // namespace

// The names point at the string literals of the table and stay valid for the whole run. "commit"
// and "req-done-and-commit" are not among them, because they are handled ahead of the table.
std::vector<char const*> qnv_set_areas() {
  std::vector<char const*> names;
  for (const area& row : SET_AREAS) names.push_back(row.name);
  return names;
}

// Names the area by the first word, as dispatch does; a call without words hands on a null name.
void service::qnv_keep(zlb::web::page_changes& page, int argc, char const** argv) {
  keep_area(arena_, page, argument(argc, argv, 0));
}

// Tells beforehand whether a read would change the unit. "backup" alone gives true and "backup"
// with a second word false; names outside the table, such as "brand", give false.
bool qnv_get_changes(int argc, char const** argv) {
  if (argument(argc, argv, 0) == nullptr) return false;
  for (const area& row : GET_AREAS)
    if (std::strcmp(argv[0], row.name) == 0) return row.changes != nullptr && row.changes(argc, argv);
  return false;
}

bool service::qnv_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (argument(argc, argv, 0) == nullptr) {
    r.set_result(UNKNOWN_AREA);
    return true;
  }
  const std::string name = argv[0];
  const branding::manager& brand = arena_.branding;
  // These names are compared before the table, so an area given one of them could not be reached
  // by a read.
  if (name == "copyright-year")
    r.set_result(ZT_COPYRIGHT_YEAR);
  else if (name == "brand")
    r.set_result(brand.get_brand_name(), true);
  else if (name == "is-alvora")
    r.set_result(brand.is_alvora() ? 1 : 0);
  else if (name == "is-corvath")
    r.set_result(brand.is_corvath() ? 1 : 0);
  else if (name == "product-name")
    r.set_result(brand.get_product_name(), true);
  else if (name == "product-fullname")
    r.set_result(brand.get_product_full_name(), true);
  else if (name == "title-image")
    r.set_result(brand.get_product_title_image(), true);
  else if (name == "is-secure")
    r.set_result(r.is_secure() ? 1 : 0);
  else
    return dispatch(GET_AREAS, *this, arena_, r, argc, argv);
  return true;
}

bool service::qnv_set_handler(zlb::web::request& r, int argc, char const** argv) {
  // Comes before the words are looked at, so a reader without write access gets the same refusal
  // for known and unknown names.
  if (!r.access_allowed(zlb::acl::perm_write)) {
    r.set_result(ACCESS_DENIED, false);
    return true;
  }
  if (argument(argc, argv, 0) == nullptr) {
    r.set_result(UNKNOWN_AREA);
    return true;
  }
  const std::string name = argv[0];
  zlb::web::page_changes& page = server_.changes();
  // Both ways of saving must stop here. Otherwise a page with a refused change would have its
  // other changes written to the configuration.
  if ((name == "commit" || name == "req-done-and-commit") && page.refused()) {
    // What the page changed goes back when it ends: none of it is saved.
    r.set_result(page.refusal(), false);
    return true;
  }
  if (name == "commit") {
    const bool written = arena_.owner.write_config();
    // The page is marked saved after a successful write only; after a failed one its changes still
    // count as unsaved and the answer is "-1".
    if (written) page.saved();
    r.set_result(written ? 0 : UNKNOWN_AREA);
    return true;
  }
  if (name == "req-done-and-commit") {
    // The order differs from "commit": mark, answer, pause, write. The answer has gone out before
    // write_config runs, so it cannot carry the outcome of the save.
    page.saved();
    // The browser has its answer before the save starts.
    r.done(200);
    zt::platform::current_clock().sleep(std::chrono::microseconds(DONE_BEFORE_SAVE_US));
    arena_.owner.write_config();
    // r.done has completed the request, so false is returned instead of the usual true.
    return false;
  }
  return dispatch(SET_AREAS, *this, arena_, r, argc, argv);
}

}  // namespace zt::qnv::web
