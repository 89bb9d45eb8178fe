// The routing area's get and set forms.
#include "monitor/network/router-web.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/arena.h"
#include "monitor/web/firewall-match-handlers.h"
#include "zlb/web/arguments.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::router {

namespace {

// The answers of the area.
constexpr int DONE = 0;
// The index is outside the list, for the static, policy and QoS lists; a missing default route
// answers NOT_LISTED instead.
constexpr int NO_ENTRY = -10;
// Used by the set forms and by the static get form. The other get forms answer NOT_LISTED for a
// name they don't know.
constexpr int UNKNOWN_NAME = -11;
// An address that does not parse: the route keeps its own, never 0.0.0.0.
constexpr int BAD_ADDRESS = -12;
// Also the answer for a default route that doesn't exist and for reading QoS settings of an
// interface that has none.
constexpr int NOT_LISTED = -100;
// Word counts include the area word, so a form with an index and a value needs five.
constexpr int TOO_FEW_WORDS = -122;

using zt::qnv::web::number;
// Going through unsigned wraps the value to 32 bits and lets the upper half read as negative:
// 4294967291 comes out as -5. Text that is no number gives 0, so a bad index means entry 0.
int signed_number(char const* text) { return static_cast<int>(static_cast<unsigned>(number(text))); }

std::string dotted_text(const zlb::tcpip::address& a) { return a.get_address_str(); }

using zt::qnv::web::is;

// The gateway as the lists show it: the address of a route without an
// interface, else the interface it takes.
std::string gateway_text(arena& a, interface::interfaces iface, const zlb::tcpip::address& gateway) {
  if (iface == interface::IFACE_NONE) return dotted_text(gateway);
  // Callers already hold their route list's lock here, so the order is list lock first, interfaces
  // lock second. Code that needs both must keep that order or it can deadlock. The guard also
  // covers the read of the label, which is copied into the returned string before the lock is
  // released.
  zlb::os::mutex_guard g(a.interfaces.get_lock());
  interface::data* d = a.interfaces.find_interface(iface);
  return d != nullptr ? "Auto (" + d->label + ")" : "UNK";
}

// Returns 1, which means the request was answered, so a caller can refuse and leave in one
// statement.
int refuse(zlb::web::request& r, int answer) {
  r.set_result(answer);
  return 1;
}

// --- default routes -------------------------------------------------------------

int get_default(zlb::web::request& r, int argc, char const** argv, arena& a) {
  if (argc < 4) return refuse(r, TOO_FEW_WORDS);
  // The route pointer belongs to the router, so the lock is held until its fields have been read.
  zlb::os::mutex_guard g(a.router.get_lock());
  DefaultRoute* route = a.router.GetDefaultRoute(signed_number(argv[2]));
  if (route == nullptr) return refuse(r, NOT_LISTED);
  if (is(argv[3], "enable"))
    r.set_result(route->enabled ? 1 : 0);
  else if (is(argv[3], "iface"))
    r.set_result(static_cast<int>(route->iface));
  else if (is(argv[3], "nexthop"))
    r.set_result(route->next_hop.is_valid_and_nonzero() ? dotted_text(route->next_hop) : std::string(), true);
  else
    r.set_result(NOT_LISTED);
  return 1;
}

int set_default(zlb::web::request& r, int argc, char const** argv, arena& a) {
  if (argc < 6) return refuse(r, TOO_FEW_WORDS);
  zlb::os::mutex_guard g(a.router.get_lock());
  DefaultRoute* route = a.router.GetDefaultRoute(signed_number(argv[2]));
  if (route == nullptr) return refuse(r, NOT_LISTED);
  // Parsed into a local first, so Configure is not reached with a bad address and the route keeps
  // all its values.
  zlb::tcpip::address next_hop;
  if (!web::page_address(argv[5], next_hop)) return refuse(r, BAD_ADDRESS);
  route->Configure(number(argv[3]) != 0, static_cast<interface::interfaces>(signed_number(argv[4])), next_hop);
  r.set_result(DONE);
  return 1;
}

// --- the lists' own forms ------------------------------------------------------------

template <typename List>
bool list_get_form(zlb::web::request& r, char const* form, List& list, bool qos) {
  // These forms take no index. Callers try them before asking for a fourth word, since "route
  // static size" has only three.
  if (is(form, "size")) {
    r.set_result(list.size());
  } else if (is(form, "valid-count")) {
    // For QoS both counts are the size, so deleted entries still count there until the list is
    // compacted.
    r.set_result(qos ? list.size() : list.valid());
  } else if (is(form, "add")) {
    // Answers the index of the entry to fill in, which may be a last entry that is not in use yet.
    r.set_result(list.add());
  } else {
    // Nothing has been answered at this point; the caller must go on and set a result.
    return false;
  }
  return true;
}

// The QoS settings of one interface, under the QoS list's lock.
int qos_setting(zlb::web::request& r, int argc, char const** argv, arena& a, bool set) {
  // A get needs the interface ("route qos rate 5"), a set also the value ("route qos rate 5
  // 2048").
  if (argc < (set ? 5 : 4)) return refuse(r, TOO_FEW_WORDS);
  data& d = a.router.get_data();
  const int iface = signed_number(argv[3]);
  // Callers pass only "rate" or "enable" here, so anything that is not rate is the enabled flag.
  const bool rate = is(argv[2], "rate");
  zlb::os::mutex_guard g(d.qos_routes.lock);
  for (int i = 0; i < d.qos_count(); ++i) {
    qos_config& q = d.qos(i);
    // Settings are found by interface number, not by position. A get answers from the first match
    // and returns, while a set runs through the whole list and changes each entry with that
    // interface.
    if (q.iface != iface) continue;
    if (!set) {
      r.set_result(rate ? q.rate : (q.enabled ? 1 : 0));
      return 1;
    }
    if (rate)
      q.rate = signed_number(argv[4]);
    else
      q.enabled = number(argv[4]) != 0;
  }
  // A set for an interface without settings changes nothing and is no error.
  r.set_result(set ? DONE : NOT_LISTED);
  return 1;
}

// --- get ------------------------------------------------------------------------------

int get_static(zlb::web::request& r, int argc, char const** argv, arena& a) {
  auto& list = a.router.get_data().static_routes;
  if (list_get_form(r, argv[2], list, false)) return 1;
  if (argc < 4) return refuse(r, TOO_FEW_WORDS);
  // Held to the end of the function, because e points into the list and another request could move
  // or compact it.
  zlb::os::mutex_guard g(list.lock);
  // Null means no such entry: with three routes, index 3 is refused.
  static_route* e = list[signed_number(argv[3])];
  if (e == nullptr) return refuse(r, NO_ENTRY);
  const char* f = argv[2];
  // "valid" reads in_use, the flag that the delete form clears; it is separate from "enabled",
  // which a route keeps while it stays in the list.
  if (is(f, "valid")) r.set_result(e->in_use ? 1 : 0);
  else if (is(f, "enabled")) r.set_result(e->enabled ? 1 : 0);
  else if (is(f, "metric")) r.set_result(e->metric);
  else if (is(f, "target")) r.set_result(dotted_text(e->target), true);
  else if (is(f, "netmask")) r.set_result(dotted_text(e->netmask), true);
  else if (is(f, "iface")) r.set_result(static_cast<int>(e->iface));
  else if (is(f, "gateway")) r.set_result(gateway_text(a, e->iface, e->gateway), true);
  else if (is(f, "gateway-edit"))
    r.set_result(e->iface == interface::IFACE_NONE ? dotted_text(e->gateway) : std::string(), true);
  else r.set_result(UNKNOWN_NAME);
  return 1;
}

int get_policy(zlb::web::request& r, int argc, char const** argv, arena& a) {
  auto& list = a.router.get_data().policy_routes;
  if (list_get_form(r, argv[2], list, false)) return 1;
  if (argc < 4) return refuse(r, TOO_FEW_WORDS);
  zlb::os::mutex_guard g(list.lock);
  policy_route* e = list[signed_number(argv[3])];
  if (e == nullptr) return refuse(r, NO_ENTRY);
  const char* f = argv[2];
  // The match handler gets only the words after the index: "route policy match 0 src-addr" passes
  // one word, "src-addr". It works on the entry under the list lock, and its own outcome decides
  // between 1 and 0.
  if (is(f, "match")) return web::firewall_match_get_handler(e->match, r, argc - 4, argv + 4) ? 1 : 0;
  if (is(f, "valid")) r.set_result(e->in_use ? 1 : 0);
  else if (is(f, "enabled")) r.set_result(e->enabled ? 1 : 0);
  else if (is(f, "chain")) r.set_result(e->chain);
  else if (is(f, "iface")) r.set_result(static_cast<int>(e->iface));
  else if (is(f, "gateway")) r.set_result(gateway_text(a, e->iface, e->gateway), true);
  else if (is(f, "gateway-edit"))
    r.set_result(e->iface == interface::IFACE_NONE ? dotted_text(e->gateway) : std::string(), true);
  else r.set_result(NOT_LISTED);
  return 1;
}

int get_qos(zlb::web::request& r, int argc, char const** argv, arena& a) {
  auto& list = a.router.get_data().qos_routes;
  if (list_get_form(r, argv[2], list, true)) return 1;
  // Must come before the index lookup, since argv[3] is an interface number here. Mind the two
  // names: "enable" is the interface's setting, "enabled" is the flag of one list entry.
  if (is(argv[2], "enable") || is(argv[2], "rate")) return qos_setting(r, argc, argv, a, false);
  if (argc < 4) return refuse(r, TOO_FEW_WORDS);
  zlb::os::mutex_guard g(list.lock);
  qos_route* e = list[signed_number(argv[3])];
  if (e == nullptr) return refuse(r, NO_ENTRY);
  const char* f = argv[2];
  if (is(f, "match")) return web::firewall_match_get_handler(e->match, r, argc - 4, argv + 4) ? 1 : 0;
  if (is(f, "valid")) r.set_result(e->in_use ? 1 : 0);
  else if (is(f, "enabled")) r.set_result(e->enabled ? 1 : 0);
  else if (is(f, "queue")) r.set_result(e->queue);
  else r.set_result(NOT_LISTED);
  return 1;
}

// --- set ------------------------------------------------------------------------------

// The forms every list has: move, delete, enabled, validate, rollback. True
// when the form was one of them (answered); entry is looked up under the
// caller's lock.
template <typename Entry>
bool entry_set_form(zlb::web::request& r, int argc, char const** argv, Entry& e) {
  const char* f = argv[2];
  if (is(f, "delete")) {
    // Only marks the entry. It keeps its place, so the indexes of the other entries stay valid
    // until a move compacts the list.
    e.in_use = false;
    r.set_result(DONE);
  } else if (is(f, "validate")) {
    // The answer is whatever validate() returns; 0 is the good case, after which the entry reads
    // as valid.
    r.set_result(e.validate());
  } else if (is(f, "rollback")) {
    e.update();
    r.set_result(DONE);
  } else if (is(f, "enabled")) {
    // The caller has only made sure of an index, so the value is checked here. Returning true says
    // the request is answered, and the caller must not set another result.
    if (argc < 5) {
      r.set_result(TOO_FEW_WORDS);
      return true;
    }
    e.enabled = number(argv[4]) != 0;
    r.set_result(DONE);
  } else {
    return false;
  }
  return true;
}

template <typename List>
bool move_form(zlb::web::request& r, int argc, char const** argv, List& list) {
  // Tried first by the set functions, with its own word count, and before they take the list's
  // lock.
  if (!is(argv[2], "move")) return false;
  if (argc < 5) {
    r.set_result(TOO_FEW_WORDS);
    return true;
  }
  // A destination of -1 means the end. Moving 0 to -1 in a list of three whose last entry is
  // deleted leaves two entries, with the moved one at index 1.
  list.move(signed_number(argv[3]), std::atoi(argv[4]));
  r.set_result(DONE);
  return true;
}

// The field forms that need a value: false when argv[4] is missing.
bool has_value(zlb::web::request& r, int argc) {
  if (argc >= 5) return true;
  r.set_result(TOO_FEW_WORDS);
  return false;
}

int set_static(zlb::web::request& r, int argc, char const** argv, arena& a) {
  auto& list = a.router.get_data().static_routes;
  if (move_form(r, argc, argv, list)) return 1;
  if (argc < 4) return refuse(r, TOO_FEW_WORDS);
  zlb::os::mutex_guard g(list.lock);
  static_route* e = list[signed_number(argv[3])];
  if (e == nullptr) return refuse(r, NO_ENTRY);
  // The shared forms go first; what is left after this must be a field of a static route.
  if (entry_set_form(r, argc, argv, *e)) return 1;
  const char* f = argv[2];
  // The three address fields share one path below; null means the form is metric, iface or
  // unknown.
  zlb::tcpip::address* address = is(f, "target") ? &e->target
                                 : is(f, "netmask") ? &e->netmask
                                 : is(f, "gateway") ? &e->gateway
                                                    : nullptr;
  // The name is checked before the value, so an unknown field answers -11 even when its value is
  // missing too.
  if (address == nullptr && !is(f, "metric") && !is(f, "iface")) return refuse(r, UNKNOWN_NAME);
  if (!has_value(r, argc)) return 1;
  if (address != nullptr) {
    // Parses straight into the entry, so keeping the old address on a refusal depends on
    // page_address leaving its target alone when it fails.
    if (!web::page_address(argv[4], *address)) return refuse(r, BAD_ADDRESS);
  } else if (is(f, "metric")) {
    int metric = signed_number(argv[4]);
    // Metrics are never stored below 0: -5 becomes 0 and the form still answers 0.
    e->metric = metric < 0 ? 0 : metric;
  } else {
    e->iface = static_cast<interface::interfaces>(signed_number(argv[4]));
  }
  r.set_result(DONE);
  return 1;
}

int set_policy(zlb::web::request& r, int argc, char const** argv, arena& a) {
  auto& list = a.router.get_data().policy_routes;
  if (move_form(r, argc, argv, list)) return 1;
  if (argc < 4) return refuse(r, TOO_FEW_WORDS);
  zlb::os::mutex_guard g(list.lock);
  policy_route* e = list[signed_number(argv[3])];
  if (e == nullptr) return refuse(r, NO_ENTRY);
  const char* f = argv[2];
  if (is(f, "match")) return web::firewall_match_set_handler(e->match, r, argc - 4, argv + 4) ? 1 : 0;
  if (entry_set_form(r, argc, argv, *e)) return 1;
  // Settles the name here, so the last branch below can take whatever is neither chain nor iface
  // as the gateway.
  if (!is(f, "chain") && !is(f, "iface") && !is(f, "gateway")) return refuse(r, UNKNOWN_NAME);
  if (!has_value(r, argc)) return 1;
  if (is(f, "chain"))
    e->chain = signed_number(argv[4]);
  else if (is(f, "iface"))
    e->iface = static_cast<interface::interfaces>(signed_number(argv[4]));
  else if (!web::page_address(argv[4], e->gateway))
    return refuse(r, BAD_ADDRESS);
  r.set_result(DONE);
  return 1;
}

int set_qos(zlb::web::request& r, int argc, char const** argv, arena& a) {
  auto& list = a.router.get_data().qos_routes;
  if (move_form(r, argc, argv, list)) return 1;
  // As in get_qos, argv[3] is an interface number for these two, so they must not reach the entry
  // lookup.
  if (is(argv[2], "enable") || is(argv[2], "rate")) return qos_setting(r, argc, argv, a, true);
  if (argc < 4) return refuse(r, TOO_FEW_WORDS);
  zlb::os::mutex_guard g(list.lock);
  qos_route* e = list[signed_number(argv[3])];
  if (e == nullptr) return refuse(r, NO_ENTRY);
  const char* f = argv[2];
  if (is(f, "match")) return web::firewall_match_set_handler(e->match, r, argc - 4, argv + 4) ? 1 : 0;
  if (entry_set_form(r, argc, argv, *e)) return 1;
  // Beyond the shared forms and the match, queue is the one field of a QoS route that can be set
  // here.
  if (!is(f, "queue")) return refuse(r, UNKNOWN_NAME);
  if (!has_value(r, argc)) return 1;
  e->queue = signed_number(argv[4]);
  r.set_result(DONE);
  return 1;
}

}  // namespace

int WebGetHandler(zlb::web::request& request, int argc, char const** argv, arena& a) {
  if (argc < 2) return refuse(request, TOO_FEW_WORDS);
  const char* section = argv[1];
  const bool known = is(section, "default") || is(section, "static") || is(section, "policy") || is(section, "qos");
  // An unknown section is refused before the form word is asked for: "route lan" answers -100,
  // while "route static" answers -122.
  if (!known) return refuse(request, NOT_LISTED);
  // The section functions read argv[2] without checking, so this test has to stay ahead of them.
  if (argc < 3) return refuse(request, TOO_FEW_WORDS);
  if (is(section, "default")) return get_default(request, argc, argv, a);
  if (is(section, "static")) return get_static(request, argc, argv, a);
  if (is(section, "policy")) return get_policy(request, argc, argv, a);
  return get_qos(request, argc, argv, a);
}

int WebSetHandler(zlb::web::request& request, int argc, char const** argv, arena& a) {
  if (argc < 2) return refuse(request, TOO_FEW_WORDS);
  const char* section = argv[1];
  const bool known = is(section, "default") || is(section, "static") || is(section, "policy") || is(section, "qos");
  // The set side answers -11 for an unknown section, where the get side answers -100; callers that
  // compare codes see the difference.
  if (!known) return refuse(request, UNKNOWN_NAME);
  if (argc < 3) return refuse(request, TOO_FEW_WORDS);
  if (is(section, "default")) return set_default(request, argc, argv, a);
  if (is(section, "static")) return set_static(request, argc, argv, a);
  if (is(section, "policy")) return set_policy(request, argc, argv, a);
  // Only qos is left, because known has ruled out other sections. A new section needs both a place
  // in known and a branch above this line.
  return set_qos(request, argc, argv, a);
}

}  // namespace zt::qnv::router
