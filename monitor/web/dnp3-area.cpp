// The "dnp3" area: the unit's DNP3 outstation settings and its four masters.
// Changes take effect on "restart" and are saved by "commit". Every word a
// key needs is counted before it is read.
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/dnp3/endpoint.h"
#include "monitor/web/web-service.h"
#include "zlb/web/arguments.h"

namespace zt::qnv::web {

namespace {

constexpr char const* GET_NAME = "dnp3_get_handler";
constexpr char const* SET_NAME = "dnp3_set_handler";

// The master of argv[index], or null after answering "-111".
dnp3::master* master_at(zlb::web::request& r, dnp3::endpoint_data& d, char const* word) {
  // strtol keeps the sign, so "-1" is refused here instead of turning into a large index. When no
  // digit is read, end stays at word and the text is refused too; without that test an empty word
  // would mean master 0. A number too large for a long comes back as the largest long and fails
  // the upper bound.
  char* end = nullptr;
  long i = std::strtol(word, &end, 10);
  if (end == word || i < 0 || i >= dnp3::endpoint_data::MASTERS) {
    r.set_result("-111", false);
    return nullptr;
  }
  return d.masters[static_cast<std::size_t>(i)].get();
}

// One pass over the masters gathers what the list-wide keys answer, and those need no index. With
// masters 0 and 2 configured, the pass ends with two configured and 1 as the next free; with all
// of them configured, next_free keeps its -1.
void master_get(zlb::web::request& r, dnp3::endpoint_data& d, int argc, char const** argv) {
  char const* key = argv[2];
  int configured = 0;
  int next_free = -1;
  for (auto& m : d.masters) {
    if (m->configured())
      ++configured;
    else if (next_free < 0)
      next_free = m->index;
  }
  if (is(key, "count")) return r.set_result(dnp3::endpoint_data::MASTERS);
  if (is(key, "valid-count")) return r.set_result(configured);
  if (is(key, "space")) return r.set_result(dnp3::endpoint_data::MASTERS - configured);
  if (is(key, "next-free")) return r.set_result(next_free);
  // The key is judged before the index is counted or read, so an unknown key answers "-20" even
  // when no index came with it.
  const bool indexed = is(key, "valid") || is(key, "ip-addr") || is(key, "ip-port") || is(key, "dnp-addr") ||
                       is(key, "unsol");
  if (!indexed) return r.set_result("-20", false);
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  dnp3::master* m = master_at(r, d, argv[3]);
  if (m == nullptr) return;
  // The address is taken once, so the port that is tested against 0 below is the same one that is
  // answered, even if the master's address is changed meanwhile.
  zlb::tcpip::address a = m->address();
  if (is(key, "valid")) return r.set_result(m->configured() ? 1 : 0);
  if (is(key, "ip-addr")) return r.set_result(m->configured() ? a.get_address_str() : std::string(), true);
  // A master without a valid address or with port 0 answers empty text, so a field on a page stays
  // blank instead of showing 0.
  if (is(key, "ip-port")) {
    if (!a.is_valid() || a.get_host_port() == 0) return r.set_result("", false);
    return r.set_result(static_cast<unsigned>(a.get_host_port()));
  }
  if (is(key, "dnp-addr")) return r.set_result(static_cast<unsigned>(m->link_address.load()));
  // Only "unsol" is left here. A key added to the indexed test above needs its own branch before
  // this line, or it would answer with this flag.
  r.set_result(m->unsolicited.load() ? 1 : 0);
}

void master_set(zlb::web::request& r, dnp3::endpoint_data& d, int argc, char const** argv) {
  char const* key = argv[2];
  const bool known =
      is(key, "delete") || is(key, "ip-addr") || is(key, "ip-port") || is(key, "dnp-addr") || is(key, "unsol");
  if (!known) return r.set_result("-15", false);
  // "delete" ends with the index, four words in all; the other keys read argv[4] below and need
  // the fifth.
  if (!check_argc_min(r, argc, argv, SET_NAME, is(key, "delete") ? 4 : 5)) return;
  dnp3::master* m = master_at(r, d, argv[3]);
  if (m == nullptr) return;
  // A deleted master keeps its place in the array and gets an invalid address, so the indexes of
  // the others do not move. The link address and the unsolicited flag are not written in this
  // branch.
  if (is(key, "delete")) {
    zlb::tcpip::address a;
    a.invalidate();
    m->address(a);
  } else if (is(key, "ip-addr")) {
    // A text that is no address is refused; the master stays as it was
    // (an empty field is the page's "delete").
    zlb::tcpip::address a;
    if (!a.set_address(argv[4])) return r.set_result("-20", false);
    m->address(a);
  } else if (is(key, "ip-port")) {
    // The current address is read, given the new port and written back whole, so the host part
    // survives. A refused port leaves only the local copy touched.
    zlb::tcpip::address a = m->address();
    if (!a.set_port(argv[4])) return r.set_result("-20", false);
    m->address(a);
  } else if (is(key, "dnp-addr")) {
    // The cast keeps the low 16 bits and refuses nothing: "65636" is stored as 100.
    m->link_address = static_cast<std::uint16_t>(number(argv[4]));
  } else {
    m->unsolicited = number(argv[4]) != 0;
  }
  r.set_result(0);
}

}  // namespace

// Returns true on every path, for short calls and unknown keys as well; the caller learns of a
// refusal from the result text alone.
bool service::dnp3_get_handler(dnp3::endpoint& e, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 2)) return true;
  dnp3::endpoint_data& d = e.settings();
  char const* key = argv[1];
  if (is(key, "has")) r.set_result("1", false);
  else if (is(key, "mode")) r.set_result(d.mode.load());
  else if (is(key, "keepalive")) r.set_result(d.keepalive.load());
  else if (is(key, "confirm-timeout")) r.set_result(d.confirm_timeout.load());
  else if (is(key, "confirm-resends")) r.set_result(d.confirm_resends.load());
  else if (is(key, "address")) r.set_result(static_cast<unsigned>(d.local_address.load()));
  else if (is(key, "def-master")) r.set_result(static_cast<unsigned>(d.default_master.load()));
  else if (is(key, "use-loopback")) r.set_result(d.use_loopback.load() ? 1 : 0);
  else if (is(key, "limit-master")) r.set_result(d.limit_master.load() ? 1 : 0);
  else if (is(key, "unsol-default")) r.set_result(d.unsol_default.load() ? 1 : 0);
  else if (is(key, "use-local-time")) r.set_result(d.use_local_time.load() ? 1 : 0);
  else if (is(key, "listen-port")) r.set_result(d.port.load());
  else if (is(key, "master")) {
    // Three words are enough for "count" and the other list-wide keys. master_get asks for a
    // fourth itself when the key needs an index.
    if (check_argc_min(r, argc, argv, GET_NAME, 3)) master_get(r, d, argc, argv);
  } else {
    r.set_result("-15", false);
  }
  return true;
}

bool service::dnp3_set_handler(dnp3::endpoint& e, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 2)) return true;
  dnp3::endpoint_data& d = e.settings();
  char const* key = argv[1];
  // "restart" takes no value, so it is handled before the table, whose keys all demand a third
  // word. The 0 says that the restart was asked for, not that it is over.
  if (is(key, "restart")) {
    e.request_restart();
    r.set_result(0);
    return true;
  }
  if (is(key, "master")) {
    // Four words cover the shortest form, "delete" with its index. master_set counts the fifth for
    // keys with a value.
    if (check_argc_min(r, argc, argv, SET_NAME, 4)) master_set(r, d, argc, argv);
    return true;
  }
  // The kind decides the check: a number must lie in its range or answers "-20", a link address is
  // cut to 16 bits, a flag is any nonzero number. The empty ranges of kinds 1 and 2 are not looked
  // at.
  struct field {
    char const* name;
    int kind;  // 0 number, 1 link address, 2 flag
    zlb::configs::field_range range;
  };
  // Values that would leave the outstation unusable are refused.
  static const field fields[] = {
      {"mode", 0, dnp3::MODES},
      {"keepalive", 0, dnp3::KEEPALIVE_SECONDS},
      {"confirm-timeout", 0, dnp3::CONFIRM_SECONDS},
      {"confirm-resends", 0, dnp3::CONFIRM_RESENDS},
      {"address", 1, {}},
      {"def-master", 1, {}},
      {"use-loopback", 2, {}},
      {"limit-master", 2, {}},
      {"unsol-default", 2, {}},
      {"use-local-time", 2, {}},
      {"listen-port", 0, dnp3::LISTEN_PORTS},
  };
  for (auto const& f : fields) {
    if (!is(key, f.name)) continue;
    if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return true;
    // "-1" is read as all ones, turns back into -1 when cast to long and falls below the ranges.
    // For "mode", 4 is one past the end and is refused in the same place.
    const unsigned long v = number(argv[2]);
    // No range starts below 0: a number past a long is outside them all.
    if (f.kind == 0 && !f.range.holds(static_cast<long>(v))) {
      r.set_result("-20", false);
      return true;
    }
    // n serves only the ranged keys, which have passed their check by now, so nothing is lost in
    // the narrowing. link is the value modulo 65536.
    const int n = static_cast<int>(v);
    const auto link = static_cast<std::uint16_t>(v);
    // The names are matched a second time to pick the field. The last branch takes whatever is
    // left, so a new row in the table needs a branch of its own here, or its value would land in
    // the listen port.
    if (is(key, "mode")) d.mode = n;
    else if (is(key, "keepalive")) d.keepalive = n;
    else if (is(key, "confirm-timeout")) d.confirm_timeout = n;
    else if (is(key, "confirm-resends")) d.confirm_resends = n;
    else if (is(key, "address")) d.local_address = link;
    else if (is(key, "def-master")) d.default_master = link;
    else if (is(key, "use-loopback")) d.use_loopback = v != 0;
    else if (is(key, "limit-master")) d.limit_master = v != 0;
    else if (is(key, "unsol-default")) d.unsol_default = v != 0;
    else if (is(key, "use-local-time")) d.use_local_time = v != 0;
    else d.port = n;
    r.set_result(0);
    return true;
  }
  r.set_result("-20", false);
  return true;
}

}  // namespace zt::qnv::web
