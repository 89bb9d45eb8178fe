// The "iface" area: the interfaces listed for selection boxes (by filter,
// aggregates once, "all" grouped by class), each interface's configured and
// current addressing, link state and counters, and the addressing settings
// of the configurable ones. The lists walk the registry under its lock,
// since tunnels come and go while the unit runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "monitor/arena.h"
#include "monitor/utils.h"
#include "monitor/web/web-service.h"
#include "zlb/web/arguments.h"

namespace zt::qnv::web {

namespace {

// Turns page calls into walks over the interface registry, or into reads and writes of one
// interface's record. For a list, list_get chooses the walk, entries collects pairs of id and
// label, and the pairs become a count or one comma-separated text. For a single interface, both
// handlers take the registry lock, find the record named by argv[2] and then take the record's own
// lock, in that order. The set handler stores configured values only; the current and applied ones
// are read here but not written.
constexpr char const* GET_NAME = "iface_get_handler";
constexpr char const* SET_NAME = "iface_set_handler";
constexpr int NO_INTERFACE = -2;
// Covers an unknown list kind or key, a refused value and an attempt to set an interface that is
// not configurable.
constexpr int UNKNOWN = -10;
// The grouped "all" list walks classes 0 to CLASSES - 1, that is 0 to 4.
constexpr int CLASSES = 5;

// A decimal number; false for text that is none (or has more after it).
bool decimal(char const* text, long& out) {
  char* end = nullptr;
  // A number too large for a long comes back as the largest long and still counts as decimal, so
  // the callers' range tests have to refuse it.
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0';
}

// An unknown filter selects nothing, so the page gets an empty list or a count of 0, not an error
// code.
bool selects(const interface::data& d, char const* filter) {
  if (is(filter, "all")) return true;
  if (is(filter, "ext")) return d.if_class == interface::CLASS_WAN;
  if (is(filter, "int")) return d.if_class == interface::CLASS_LAN;
  if (is(filter, "int-physical")) return d.if_class == interface::CLASS_LAN && d.id != interface::IFACE_LOOPBACK;
  if (is(filter, "vpn")) return d.if_class == interface::CLASS_VPN;
  if (is(filter, "cfg")) return d.configurable;
  if (is(filter, "cfg-up")) return d.configurable && d.mode != interface::MODE_OFF;
  return false;
}

using entry = std::pair<int, std::string>;

// The list's entries; filter null takes every record; by_class walks the
// classes first..last, one walk each.
std::vector<entry> entries(interface::manager& registry, char const* filter, bool no_agg, bool by_class, int first,
                           int last) {
  std::vector<entry> out;
  // Kept across all class walks, so an aggregate with members in two classes is listed once, in
  // the first class where a member is taken.
  std::set<const interface::aggregate_interface*> seen;
  // Held through every walk; the result holds copies of ids and labels, so the caller can use it
  // without the lock.
  zlb::os::mutex_guard g(registry.get_lock());
  for (int cls = first; cls <= last; ++cls) {
    for (auto& [id, d] : registry.get_data()) {
      if (!d->active) continue;
      // With no_agg, members of an aggregate are left out altogether, not merged into one entry.
      if (no_agg && d->aggregate != nullptr) continue;
      if (by_class && d->if_class != cls) continue;
      if (filter != nullptr && !selects(*d, filter)) continue;
      if (d->aggregate != nullptr) {
        // The first member to pass the filters brings in the aggregate under its first_id and
        // label, even if that member is not the first one; later members are skipped.
        if (!seen.insert(d->aggregate).second) continue;
        out.emplace_back(d->aggregate->first_id, d->aggregate->label);
      } else {
        out.emplace_back(d->id, d->label);
      }
    }
    // Without grouping the class is not looked at, so another walk would only add the same plain
    // interfaces again.
    if (!by_class) break;
  }
  return out;
}

void list_get(interface::manager& registry, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return;
  char const* kind = argv[2];
  // This kind takes no filter, so its "no-agg" stands at argv[3]; the other kinds have the filter
  // there and "no-agg" at argv[4].
  const bool rt_dest = is(kind, "rt-dest");
  const bool counted = is(kind, "count");
  const bool listed = is(kind, "enum") || is(kind, "map");
  if (!rt_dest && !counted && !listed) {
    r.set_result(UNKNOWN);
    return;
  }
  std::vector<entry> list;
  if (rt_dest) {
    const bool no_agg = argc > 3 && is(argv[3], "no-agg");
    list = entries(registry, nullptr, no_agg, true, interface::CLASS_WAN, interface::CLASS_GRE);
  } else {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
    char const* filter = argv[3];
    const bool no_agg = argc > 4 && is(argv[4], "no-agg");
    // Grouping changes only the order of the entries, so it is used for the listed kinds and not
    // for a count.
    const bool by_class = listed && is(filter, "all");
    list = entries(registry, filter, no_agg, by_class, 0, by_class ? CLASSES - 1 : 0);
  }
  if (counted) {
    r.set_result(static_cast<int>(list.size()));
    return;
  }
  // With entries (3, LAN) and (7, WAN), "map" gives "0:3,1:7", position to id, while "enum" and
  // "rt-dest" give "3:LAN,7:WAN". An empty list gives an empty text.
  const bool map = is(kind, "map");
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(map ? static_cast<int>(i) : list[i].first) + ':';
    text += map ? std::to_string(list[i].first) : list[i].second;
  }
  r.set_result(text, true);
}

std::string dotted(const zlb::tcpip::address& a) { return a.get_address_str(); }

// A netmask whose bits are all ones, then all zeros.
bool contiguous(unsigned long mask) {
  const unsigned long inverted = ~mask & 0xFFFFFFFFUL;
  return (inverted & (inverted + 1)) == 0;
}

}  // namespace

bool service::iface_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 2)) return true;
  interface::manager& registry = arena_.interfaces;
  char const* key = argv[1];
  // Handled ahead of the guard below, since entries takes the registry lock itself.
  if (is(key, "list")) {
    list_get(registry, r, argc, argv);
    return true;
  }
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
  zlb::os::mutex_guard g(registry.get_lock());
  interface::data* d = registry.find_and_update_interface(argv[2], false);
  // Tested before the null check, so a missing interface answers 0 here and NO_INTERFACE for the
  // other keys.
  if (is(key, "has")) {
    r.set_result(d != nullptr ? 1 : 0);
    return true;
  }
  if (d == nullptr) {
    r.set_result(NO_INTERFACE);
    return true;
  }
  // The lock is part of the record, so it can be taken only once d is known not to be null.
  zlb::os::mutex_guard record(d->lock);
  char buf[32];
  if (is(key, "will-change")) {
    // The configured mode and address are compared with those in effect; a difference in either
    // one gives 1.
    r.set_result(d->mode != d->applied_mode || d->address != d->current_address ? 1 : 0);
  } else if (is(key, "cfg-mode")) {
    r.set_result(d->mode);
  } else if (is(key, "cfg-mtu")) {
    r.set_result(d->mtu);
  } else if (is(key, "use-dns")) {
    r.set_result(d->use_dns ? 1 : 0);
  } else if (is(key, "curr-mode")) {
    r.set_result(d->applied_mode);
  } else if (is(key, "curr-state")) {
    r.set_result(d->link_up.load());
  } else if (is(key, "errored")) {
    r.set_result(d->in_error ? 1 : 0);
  } else if (is(key, "status")) {
    r.set_result(d->service_state());
  } else if (is(key, "tx-bytes") || is(key, "rx-bytes")) {
    format_byte_count(is(key, "tx-bytes") ? d->tx_bytes.Get() : d->rx_bytes.Get(), buf, sizeof buf);
    r.set_result(buf, true);
  } else if (is(key, "tx-packets") || is(key, "rx-packets")) {
    format_packet_count(is(key, "tx-packets") ? d->tx_packets.Get() : d->rx_packets.Get(), buf, sizeof buf);
    r.set_result(buf, true);
  } else if (is(key, "hw-addr")) {
    const unsigned char* h = d->hw_address;
    // Six bytes make 17 characters and a closing zero, which fits the 32 of buf.
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", h[0], h[1], h[2], h[3], h[4], h[5]);
    r.set_result(buf, true);
  } else if (is(key, "cfg-ip")) {
    r.set_result(dotted(d->address), true);
  } else if (is(key, "cfg-nm")) {
    r.set_result(dotted(d->netmask), true);
  } else if (is(key, "cfg-gw")) {
    r.set_result(dotted(d->gateway), true);
  } else if (is(key, "curr-ip")) {
    r.set_result(dotted(d->current_address), true);
  } else if (is(key, "curr-nm")) {
    r.set_result(dotted(d->current_netmask), true);
  } else {
    r.set_result(UNKNOWN);
  }
  return true;
}

bool service::iface_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return true;
  interface::manager& registry = arena_.interfaces;
  zlb::os::mutex_guard g(registry.get_lock());
  interface::data* d = registry.find_and_update_interface(argv[2], false);
  if (d == nullptr) {
    r.set_result(NO_INTERFACE);
    return true;
  }
  // Only the registry applies addressing, and only to what it configures.
  if (!d->configurable) {
    r.set_result(UNKNOWN);
    return true;
  }
  char const* key = argv[1];
  char const* value = argv[3];
  zlb::os::mutex_guard record(d->lock);
  long n = 0;
  zlb::tcpip::address a;
  if (is(key, "mode")) {
    // The range is tested on the long before it is narrowed to int, and a refused value leaves the
    // stored mode as it was.
    if (!decimal(value, n) || !interface::MODES.holds(n)) {
      r.set_result(UNKNOWN);
      return true;
    }
    d->mode = static_cast<int>(n);
  } else if (is(key, "use-dns")) {
    // Text that does not begin with a number reads as 0 and turns the setting off; it is not
    // refused as in "mode" and "mtu".
    d->use_dns = std::strtol(value, nullptr, 10) != 0;
  } else if (is(key, "ip") || is(key, "nm") || is(key, "gw")) {
    // Dotted addresses only: a page's text is never looked up.
    if (!interface::parse_dotted(value, a) || (is(key, "nm") && !contiguous(a.get_host_address()))) {
      r.set_result(UNKNOWN);
      return true;
    }
    (is(key, "ip") ? d->address : is(key, "nm") ? d->netmask : d->gateway) = a;
  } else if (is(key, "mtu")) {
    if (!decimal(value, n) || !interface::MTUS.holds(n)) {
      r.set_result(UNKNOWN);
      return true;
    }
    d->mtu = static_cast<int>(n);
  } else {
    r.set_result(UNKNOWN);
    return true;
  }
  // Reached only after a value was stored, since each refusal returns on its own.
  r.set_result(0);
  return true;
}

}  // namespace zt::qnv::web
