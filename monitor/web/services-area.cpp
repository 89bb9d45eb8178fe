// The "services" area: the DHCP server with its fixed leases, the routing
// daemons with their configuration files, dynamic DNS, and (in
// vrrpd-keys.cpp) VRRP with its link test. Settings change in memory; the
// "restart" keys have the services manager act at its next check, "commit"
// saves. The routing daemons' files are read and written here directly.
//
// The settings the manager's check reads change under its lock; a fixed
// lease under the lease list's lock, from the look-up to the answer. Every
// word a key needs is counted before it is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/network/interface-data.h"
#include "monitor/network/services-manager.h"
#include "monitor/web/network-areas.h"
#include "monitor/web/web-service.h"
#include "platform/root.h"
#include "zlb/os/write-all.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::web {

namespace {

// Turns the words of a page call into reads and writes of the records the services manager holds.
// The two handlers at the end pick the sub-area from argv[1] and pass the whole argv on, so its
// functions find their key in argv[2] and any values after it. The setters for dhcpd, zebra and
// dyndns settle the key, the word count and a number's range before they take the manager's lock
// and change a field. Two free functions then tell from the words alone which get calls change
// something or need the write permission.
constexpr char const* GET_NAME = "services_get_handler";
constexpr char const* SET_NAME = "services_set_handler";

// Also the answer to several refused values and to a lease that does not exist, so a page cannot
// tell these cases apart by the code.
constexpr int UNKNOWN_KEY = -10;
constexpr int BAD_LEASE_KEY = -12;
constexpr int UNKNOWN_ZEBRA_KEY = -15;
constexpr int FILE_NOT_WRITTEN = -1;

// The numbers the daemons take, kept with their records' fields; a page
// value outside them, or one that is no number, is refused with the key's
// code and the setting stays: "def-lease" and "max-lease" in
// services::LEASE_MINUTES, "rip-version" in RIP_VERSIONS.

constexpr int LABEL_MAX = 30;
constexpr int DOMAIN_MAX = 124;
constexpr int ACCOUNT_MAX = 64;

// The daemons whose files the pages edit, in their order.
constexpr char const* DAEMONS[] = {"zebra", "ripd", "bgpd", "ospfd"};

// Keeps the low 32 bits, so the largest unsigned value, which is what a page's -1 reads as, comes
// out as -1 again.
int signed_number(char const* text) { return static_cast<int>(static_cast<unsigned>(number(text))); }
bool flag(char const* text) { return number(text) != 0; }

bool lease_minutes(char const* text, int& out) {
  return number_in_range(text, services::LEASE_MINUTES.min, services::LEASE_MINUTES.max, out);
}

// "/etc/config/<name>.conf" for one of the four daemons, else empty.
std::string daemon_file(char const* name) {
  // The page's word is compared, not copied: the path is built from the table's own text. ripd
  // gives /etc/config/ripd.conf, while a word with a slash in it matches no entry and gives the
  // empty text.
  for (char const* d : DAEMONS)
    if (is(name, d)) return std::string("/etc/config/") + d + ".conf";
  return "";
}

// A file that cannot be opened gives the same empty text as an empty file. A failing read ends the
// loop as the end of the file does, and the text read up to there is returned.
std::string read_daemon_file(const std::string& path) {
  std::string text;
  int fd = ::open(zt::platform::unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char block[256];
  ssize_t n;
  while ((n = ::read(fd, block, sizeof block)) > 0) text.append(block, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// False when the file could not be opened or not all of it written.
bool write_daemon_file(const std::string& path, const std::string& content) {
  int fd = open_for_writing(path, true, 0700);
  if (fd < 0) return false;
  std::string text = content;
  // Text without a final newline gets one, so empty content writes a file of a single newline.
  // Emptiness is tested first because back() must not be called on an empty string.
  if (text.empty() || text.back() != '\n') text += '\n';
  const bool written = zlb::os::write_all(fd, text);
  // close stands first in the condition so that it runs even when the write failed; the other way
  // round, a failed write would skip it and leave the descriptor open. Its own result counts too,
  // as close can report a write error late.
  return ::close(fd) == 0 && written;
}

// --- dhcpd ---------------------------------------------------------------------

void lease_get(services::dhcpd_data& d, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  auto& list = d.leases;
  char const* key = argv[3];
  if (is(key, "size")) return r.set_result(list.size());
  if (is(key, "valid-count")) return r.set_result(list.valid());
  // A read key that changes the list; services_get_changes singles it out for that reason.
  if (is(key, "add")) return r.set_result(list.add());
  if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
  zlb::os::mutex_guard g(list.lock);
  services::dhcpd_static_lease* e = list[signed_number(argv[4])];
  if (e == nullptr) return r.set_result(UNKNOWN_KEY);
  if (is(key, "valid")) return r.set_result(e->in_use ? 1 : 0);
  if (is(key, "enabled")) return r.set_result(e->enabled ? 1 : 0);
  if (is(key, "label")) return r.set_result(e->label, true);
  if (is(key, "mac")) return r.set_result(e->mac, true);
  if (is(key, "ip")) return r.set_result(e->address.get_address_str(), true);
  r.set_result(BAD_LEASE_KEY);
}

// Finds the lease first, then sorts the key: validate, rollback and delete work with five words,
// the others need a value as the sixth. The key is judged before that count, so an unknown one
// answers -12 even when the value is missing too.
void lease_set(services::dhcpd_data& d, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
  auto& list = d.leases;
  char const* key = argv[3];
  zlb::os::mutex_guard g(list.lock);
  services::dhcpd_static_lease* e = list[signed_number(argv[4])];
  if (e == nullptr) return r.set_result(UNKNOWN_KEY);
  if (is(key, "validate")) return r.set_result(e->validate());
  if (is(key, "rollback")) {
    e->update();
    return r.set_result(0);
  }
  if (is(key, "delete")) {
    // The entry is just marked unused here; its label, MAC and address are not cleared.
    e->in_use = false;
    return r.set_result(0);
  }
  const bool valued = is(key, "enabled") || is(key, "label") || is(key, "mac") || is(key, "ip");
  if (!valued) return r.set_result(BAD_LEASE_KEY);
  if (!check_argc_min(r, argc, argv, SET_NAME, 6)) return;
  if (is(key, "enabled")) {
    e->enabled = flag(argv[5]);
  } else if (is(key, "label")) {
    // trim_and_filter works in place on a writable buffer, so the page's constant text is copied
    // first.
    std::string label = argv[5];
    e->label = trim_and_filter(label.data(), LABEL_MAX, filter_text);
  } else if (is(key, "mac")) {
    // Only a MAC, in canonical form, reaches the server's file.
    std::string mac;
    // The result goes into a local string, so a refused text leaves the lease's present MAC as it
    // was.
    if (!canonical_mac(argv[5], mac)) return r.set_result(BAD_LEASE_KEY);
    e->mac = mac;
  } else if (!page_address(argv[5], e->address)) {
    return r.set_result(BAD_LEASE_KEY);
  }
  r.set_result(0);
}

// The keys static and leases are answered before the manager's lock is taken: the first works
// under the list's own lock, and parsing the leases file does not hold up the manager's check.
void dhcpd_get(services::manager& m, zlb::web::request& r, int argc, char const** argv) {
  services::dhcpd_data& d = m.dhcpd();
  char const* key = argv[2];
  if (is(key, "static")) return lease_get(d, r, argc, argv);
  if (is(key, "leases")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
    std::string rows;
    services::parse_dhcp_leases_file(rows, argv[3]);
    // The rows are the page's HTML; their texts are escaped already.
    return r.set_result(rows, false);
  }
  zlb::os::mutex_guard g(m.get_lock());
  if (is(key, "enabled")) return r.set_result(d.enabled ? 1 : 0);
  if (is(key, "start")) return r.set_result(d.pool_start.get_address_str(), true);
  if (is(key, "end")) return r.set_result(d.pool_end.get_address_str(), true);
  if (is(key, "def-lease")) return r.set_result(d.default_lease);
  if (is(key, "max-lease")) return r.set_result(d.max_lease);
  if (is(key, "config-valid")) return r.set_result(d.config_valid.load() ? 1 : 0);
  if (is(key, "running")) return r.set_result(d.running.load() ? 1 : 0);
  if (is(key, "state")) {
    // The first condition that fails decides: 0 when switched off, 1 when the configuration is not
    // valid, 2 when the server does not run, otherwise 3. A server switched off in memory but
    // still running reads 0.
    int state = !d.enabled ? 0 : !d.config_valid.load() ? 1 : !d.running.load() ? 2 : 3;
    return r.set_result(state);
  }
  r.set_result(UNKNOWN_KEY);
}

void dhcpd_set(services::manager& m, zlb::web::request& r, int argc, char const** argv) {
  services::dhcpd_data& d = m.dhcpd();
  char const* key = argv[2];
  if (is(key, "static")) return lease_set(d, r, argc, argv);
  if (is(key, "restart")) {
    // The flag is atomic and the key takes no value, so this returns before the word count and
    // without the lock.
    d.restart_requested.store(true);
    return r.set_result(0);
  }
  if (is(key, "clear-leases-on-restart")) {
    // Raises its own flag alone; the restart itself has to be asked for with the restart key.
    d.clear_leases.store(true);
    return r.set_result(0);
  }
  const bool valued =
      is(key, "enabled") || is(key, "start") || is(key, "end") || is(key, "def-lease") || is(key, "max-lease");
  if (!valued) return r.set_result(UNKNOWN_KEY);
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  char const* value = argv[3];
  // Stays 0 for the keys that are not lease times, whose branches do not use it.
  int minutes = 0;
  if ((is(key, "def-lease") || is(key, "max-lease")) && !lease_minutes(value, minutes))
    return r.set_result(UNKNOWN_KEY);
  zlb::os::mutex_guard g(m.get_lock());
  if (is(key, "enabled"))
    d.enabled = flag(value);
  else if (is(key, "start") || is(key, "end")) {
    // A text that is no address keeps the one there, never 0.0.0.0.
    if (!page_address(value, is(key, "start") ? d.pool_start : d.pool_end)) return r.set_result(UNKNOWN_KEY);
  } else if (is(key, "def-lease"))
    d.default_lease = minutes;
  else
    d.max_lease = minutes;
  r.set_result(0);
}

// --- zebra ---------------------------------------------------------------------

void zebra_get(services::manager& m, zlb::web::request& r, int argc, char const** argv) {
  services::zebra_data& z = m.zebra();
  char const* key = argv[2];
  // Answered before the lock, so disk access does not hold up the manager's check. An unknown
  // daemon name reads as empty text, just like a file that cannot be opened.
  if (is(key, "conf-file")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
    const std::string path = daemon_file(argv[3]);
    return r.set_result(path.empty() ? std::string() : read_daemon_file(path), true);
  }
  if (is(key, "enab-class") && !check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  zlb::os::mutex_guard g(m.get_lock());
  if (is(key, "adv-routing")) return r.set_result(z.ospf_available ? 1 : 0);
  // The plain key enabled speaks of RIP alone; BGP and OSPF have keys of their own below.
  if (is(key, "enabled")) return r.set_result(z.rip_enabled ? 1 : 0);
  if (is(key, "rip-adv")) return r.set_result(z.rip_operator_config ? 1 : 0);
  if (is(key, "passive")) return r.set_result(z.rip_passive ? 1 : 0);
  if (is(key, "enab-class")) {
    const unsigned long bit = number(argv[3]);
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined. With
    // rip_classes 5, bits 0 and 2 answer 1 and bit 1 answers 0; bit 40 answers 0.
    return r.set_result(bit < 32 && (z.rip_classes & (1u << bit)) != 0 ? 1 : 0);
  }
  if (is(key, "rip-version")) return r.set_result(z.rip_version);
  if (is(key, "bgp-enabled")) return r.set_result(z.bgp_enabled ? 1 : 0);
  if (is(key, "ospf-enabled")) return r.set_result(z.ospf_enabled ? 1 : 0);
  r.set_result(UNKNOWN_ZEBRA_KEY);
}

void zebra_set(services::manager& m, zlb::web::request& r, int argc, char const** argv) {
  services::zebra_data& z = m.zebra();
  char const* key = argv[2];
  if (is(key, "restart")) {
    z.restart_requested.store(true);
    return r.set_result(0);
  }
  if (is(key, "conf-file")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
    const std::string path = daemon_file(argv[3]);
    // An unknown daemon answers empty text, not a number, and nothing is written.
    if (path.empty()) return r.set_result("", false);
    // A file that is not what the page sent is not saved: the page hears so.
    return r.set_result(write_daemon_file(path, argv[4]) ? 0 : FILE_NOT_WRITTEN);
  }
  const bool known = is(key, "enabled") || is(key, "rip-adv") || is(key, "passive") || is(key, "rip-version") ||
                     is(key, "enab-class") || is(key, "bgp-enabled") || is(key, "ospf-enabled");
  if (!known) return r.set_result(UNKNOWN_KEY);
  // enab-class carries a bit number and then its flag; the other keys carry one value.
  if (!check_argc_min(r, argc, argv, SET_NAME, is(key, "enab-class") ? 5 : 4)) return;
  char const* value = argv[3];
  int version = 0;
  if (is(key, "rip-version") && !number_in_range(value, services::RIP_VERSIONS.min, services::RIP_VERSIONS.max, version))
    return r.set_result(UNKNOWN_KEY);
  zlb::os::mutex_guard g(m.get_lock());
  if (is(key, "enabled")) {
    z.rip_enabled = flag(value);
  } else if (is(key, "rip-adv")) {
    z.rip_operator_config = flag(value);
  } else if (is(key, "passive")) {
    z.rip_passive = flag(value);
  } else if (is(key, "rip-version")) {
    z.rip_version = static_cast<unsigned>(version);
  } else if (is(key, "enab-class")) {
    const unsigned long bit = number(value);
    // A bit number of 32 or more changes nothing and still answers 0. Starting from 5, setting bit
    // 1 gives 7 and clearing bit 0 gives 4.
    if (bit < 32) {
      if (flag(argv[4]))
        z.rip_classes |= 1u << bit;
      else
        z.rip_classes &= ~(1u << bit);
    }
  } else if (is(key, "bgp-enabled")) {
    z.bgp_enabled = flag(value);
  } else {
    // What is left is ospf-enabled, as the test of known keys let no other through. A key added to
    // that test needs its own branch here.
    z.ospf_enabled = flag(value);
  }
  r.set_result(0);
}

// --- dyndns --------------------------------------------------------------------

void dyndns_get(services::manager& m, zlb::web::request& r, char const** argv) {
  // No argc is passed in: no key here reads a word past argv[2], and services_get_handler has
  // counted three.
  services::dyndns_data& d = m.dyndns();
  char const* key = argv[2];
  zlb::os::mutex_guard g(m.get_lock());
  if (is(key, "enabled")) return r.set_result(d.enabled ? 1 : 0);
  if (is(key, "service")) return r.set_result(d.provider);
  if (is(key, "domain")) return r.set_result(d.host, true);
  if (is(key, "user")) return r.set_result(d.user, true);
  // The stored password never goes back to a page.
  if (is(key, "passwd")) return r.set_result("", false);
  r.set_result(UNKNOWN_KEY);
}

void dyndns_set(services::manager& m, zlb::web::request& r, int argc, char const** argv) {
  services::dyndns_data& d = m.dyndns();
  char const* key = argv[2];
  if (is(key, "restart")) {
    d.restart_requested.store(true);
    return r.set_result(0);
  }
  const bool known =
      is(key, "enabled") || is(key, "service") || is(key, "domain") || is(key, "user") || is(key, "passwd");
  if (!known) return r.set_result(UNKNOWN_KEY);
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  std::string value = argv[3];
  // The account goes into the client's settings file a line each.
  if ((is(key, "user") || is(key, "passwd")) && has_control_characters(value.c_str()))
    return r.set_result(UNKNOWN_KEY);
  zlb::os::mutex_guard g(m.get_lock());
  if (is(key, "enabled")) {
    d.enabled = flag(value.c_str());
  } else if (is(key, "service")) {
    d.provider = static_cast<unsigned>(number(value.c_str()));
  } else if (is(key, "domain")) {
    d.host = trim_and_filter(value.data(), DOMAIN_MAX, filter_name);
    // Set from the filtered host, so both are given the same name.
    d.domain_element.set(d.host.c_str());
  } else if (is(key, "user")) {
    d.user = trim_and_filter(value.data(), ACCOUNT_MAX, filter_text);
  } else {
    // The filter cannot change the string's own length, as it sees just the characters. So
    // emptiness is read from the first character, and the password is copied through c_str(),
    // which stops at the first NUL; assigning value itself could carry leftover characters along.
    trim_and_filter(value.data(), ACCOUNT_MAX, filter_none);
    // An empty text keeps the stored password: the page never had it.
    if (value[0] != '\0') d.password = value.c_str();
  }
  r.set_result(0);
}

// Areas listed here are sure of argv[2], which their functions read without a test. A new area of
// that kind has to be added both here and to the handlers' chains.
bool is_sub_area(char const* name) {
  return is(name, "dhcpd") || is(name, "zebra") || is(name, "dyndns") || is(name, "vrrpd");
}

}  // namespace

// Errors travel in the answer, not in the return value, which is true on every path. An unknown
// area with two words answers UNKNOWN_KEY, since a third word is demanded just of the known ones.
bool service::services_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 2)) return true;
  services::manager& m = arena_.services;
  char const* area = argv[1];
  if (is_sub_area(area) && !check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
  if (is(area, "dhcpd"))
    dhcpd_get(m, r, argc, argv);
  else if (is(area, "zebra"))
    zebra_get(m, r, argc, argv);
  else if (is(area, "dyndns"))
    dyndns_get(m, r, argv);
  else if (is(area, "vrrpd"))
    vrrpd_get(m, arena_.interfaces, r, argc, argv);
  else
    r.set_result(UNKNOWN_KEY);
  return true;
}

// Three words are enough at this point because a restart key takes no value; the setters count
// what follows the key themselves.
bool service::services_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 2)) return true;
  services::manager& m = arena_.services;
  char const* area = argv[1];
  if (is_sub_area(area) && !check_argc_min(r, argc, argv, SET_NAME, 3)) return true;
  if (is(area, "dhcpd"))
    dhcpd_set(m, r, argc, argv);
  else if (is(area, "zebra"))
    zebra_set(m, r, argc, argv);
  else if (is(area, "dyndns"))
    dyndns_set(m, r, argc, argv);
  else if (is(area, "vrrpd"))
    vrrpd_set(m, arena_.interfaces, r, argc, argv);
  else
    r.set_result(UNKNOWN_KEY);
  return true;
}

// True for one call, services dhcpd static add. It must tolerate short calls, since it does no
// count of its own: the words are tested for null before they are compared.
bool services_get_changes(int argc, char const** argv) {
  char const* area = argument(argc, argv, 1);
  char const* key = argument(argc, argv, 2);
  char const* sub = argument(argc, argv, 3);
  return area != nullptr && key != nullptr && sub != nullptr && is(area, "dhcpd") && is(key, "static") &&
         is(sub, "add");
}

// Reading a routing daemon's file needs the write permission although it changes nothing, and a
// call that leaves out the daemon's name is treated alike. Beyond that, a get that changes
// something needs it.
bool services_get_needs_write(int argc, char const** argv) {
  char const* area = argument(argc, argv, 1);
  char const* key = argument(argc, argv, 2);
  if (area != nullptr && key != nullptr && is(area, "zebra") && is(key, "conf-file")) return true;
  return services_get_changes(argc, argv);
}

}  // namespace zt::qnv::web
