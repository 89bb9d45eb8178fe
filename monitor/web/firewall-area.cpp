// The "firewall" area: the NAT mode of each LAN-to-WAN pair, the four
// editable lists (port forwards, custom filters, MAC filters, custom NAT),
// the packet filters, the other subsystems' service accesses and the
// connection-tracking helpers. Changes stay in memory: "commit" saves them
// and "queued-reload" has the monitor thread rebuild the rules.
//
// A list entry is looked at under its list's lock from the look-up to the
// answer. The other settings change under the firewall's own lock, the one a
// rebuild holds, so a rebuild never sees half a change. Every word a key
// needs is counted before it is read.
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/arena.h"
#include "monitor/network/firewall-manager.h"
#include "monitor/network/interface-data.h"
#include "monitor/service.h"
#include "monitor/web/firewall-match-handlers.h"
#include "monitor/web/web-service.h"
#include "zlb/web/arguments.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::web {

namespace {

constexpr char const* GET_NAME = "firewall_get_handler";
constexpr char const* SET_NAME = "firewall_set_handler";

// Answer of both pair keys when no LAN-to-WAN pair has the two identifiers.
constexpr int NO_PAIR = -1;
// Also the answer when a set names a packet filter that does not exist, and when "service-access"
// is asked for an unknown key.
constexpr int NO_ENTRY = -10;
// Covers an unknown area, a key that is not the list's, and a WAN that a service access has no row
// for.
constexpr int UNKNOWN_NAME = -11;
// An entry's address that does not parse; the entry keeps its own.
constexpr int BAD_VALUE = -12;
// A class flag or a connection-tracking helper outside its slots.
constexpr int BAD_SLOT = -20;
constexpr int UNKNOWN_FILTER_KEY = -50;
// Reading a service access past the last registered one answers this.
constexpr int NO_REGISTRATION = -120;

// strtoul's value kept in a signed 32-bit field: "-1" stays -1.
int signed_number(char const* text) { return static_cast<int>(static_cast<unsigned>(number(text))); }
// Reduces any nonzero number to 1, so "5" and "-1" both store 1.
int flag(char const* text) { return number(text) != 0 ? 1 : 0; }

// Must name each list whose area reaches list_get. firewall_get_needs_write relies on it, and a
// list left out here would let "add" pass as a plain read.
bool is_list(char const* name) {
  return is(name, "port-fwd") || is(name, "cust-filters") || is(name, "mac-filters") || is(name, "cust-nat");
}

// The pair of the two identifiers, or null.
firewall::interface_pair* find_pair(firewall::data& d, char const* lan, char const* wan) {
  // Both identifiers go through signed_number, so a stored negative identifier can still be
  // matched. The pointer leads into the firewall's data: callers take the firewall's lock before
  // the search and hold it until they are done with the pair.
  const int lan_id = signed_number(lan), wan_id = signed_number(wan);
  for (int i = 0; i < d.pair_count(); ++i)
    if (d.pair(i).lan_id == lan_id && d.pair(i).wan_id == wan_id) return &d.pair(i);
  return nullptr;
}

// A nonzero by_class searches the class filters by their class, zero searches the others by their
// id. So "1", "2" finds the filter of class 2 and never one whose id is 2. As with find_pair, the
// caller holds the firewall's lock while it uses the result.
firewall::packet_filter* find_filter(firewall::data& d, char const* by_class, char const* which) {
  const bool cls = number(by_class) != 0;
  const int n = signed_number(which);
  for (auto& f : d.filters) {
    if (cls ? (f->by_class && static_cast<int>(f->cls) == n) : (!f->by_class && f->id == n)) return f.get();
  }
  return nullptr;
}

// The field of a packet filter key, or null for an unknown key; flag tells
// whether a set stores 0 or 1.
std::atomic<int>* filter_field(firewall::packet_filter& f, char const* key, bool& is_flag) {
  // The place of a key in this chain decides how a set stores it. Keys above the reset to false
  // are kept as 0 or 1, keys below it as the number given; a port moved above it would be stored
  // as 1.
  is_flag = true;
  if (is(key, "syn-flood")) return &f.syn_flood_limit;
  if (is(key, "tcp-flags")) return &f.tcp_flag_checks;
  if (is(key, "icmp-limit")) return &f.ping_flood_limit;
  if (is(key, "icmp-types")) return &f.icmp_type_checks;
  if (is(key, "qnv-web")) return &f.web;
  if (is(key, "qnv-web-sec")) return &f.secure_web;
  if (is(key, "qnv-telnet")) return &f.telnet;
  if (is(key, "qnv-ssh")) return &f.ssh;
  if (is(key, "qnv-icmp")) return &f.icmp;
  if (is(key, "qnv-snmp")) return &f.snmp;
  is_flag = false;
  if (is(key, "def-policy")) return &f.policy;
  if (is(key, "web-port")) return &f.web_port;
  if (is(key, "web-sec-port")) return &f.secure_web_port;
  if (is(key, "telnet-port")) return &f.telnet_port;
  if (is(key, "ssh-port")) return &f.ssh_port;
  if (is(key, "snmp-port")) return &f.snmp_port;
  return nullptr;
}

// filter_get and filter_set use filter_field's result without a null test, on the strength of this
// check. A name added here must therefore get its field there too. The check needs no data, so it
// runs before the lock is taken.
bool known_filter_key(char const* key) {
  static char const* const KEYS[] = {"syn-flood",   "tcp-flags",  "icmp-limit", "icmp-types",   "def-policy",
                                     "qnv-web",     "web-port",   "qnv-web-sec", "web-sec-port", "qnv-telnet",
                                     "telnet-port", "qnv-ssh",    "ssh-port",   "qnv-icmp",     "qnv-snmp",
                                     "snmp-port"};
  for (char const* k : KEYS)
    if (is(key, k)) return true;
  return false;
}

std::string address_text(const zlb::tcpip::address& a) { return a.get_address_str(); }

// --- the entry keys of each list: true when the key is the list's ---------------

bool entry_get(firewall::port_forward& e, zlb::web::request& r, char const* key) {
  if (is(key, "dest-addr")) {
    r.set_result(address_text(e.forward_address), true);
  } else if (is(key, "dest-port")) {
    // A first port of -1 means that no port is set. "dest-port" is worded for reading and says
    // "n/a", while "dest-port-edit" leaves an input field empty.
    if (e.forward_first == -1)
      r.set_result("n/a", false);
    else
      r.set_result(e.forward_first);
  } else if (is(key, "dest-port-edit")) {
    if (e.forward_first == -1)
      r.set_result("", false);
    else
      r.set_result(e.forward_first);
  } else {
    return false;
  }
  return true;
}

// For a key that is not its own, an overload returns false with the request untouched, and
// list_get then gives the one answer for unknown names.
bool entry_get(firewall::custom_filter& e, zlb::web::request& r, char const* key) {
  if (is(key, "chain"))
    r.set_result(e.chain);
  else if (is(key, "action"))
    r.set_result(e.action);
  else
    return false;
  return true;
}

bool entry_get(firewall::mac_filter& e, zlb::web::request& r, char const* key) {
  if (is(key, "passthrough-action"))
    r.set_result(e.block_forwarding);
  else if (is(key, "local-action"))
    r.set_result(e.block_access);
  else
    return false;
  return true;
}

// " : 80" or " : 80-90" after the target, nothing without a port.
std::string port_suffix(int low, int high) {
  // The low port alone decides whether there is a suffix; a high port without a low one is
  // ignored.
  if (low == -1) return "";
  return high != -1 ? " : " + std::to_string(low) + "-" + std::to_string(high) : " : " + std::to_string(low);
}

bool entry_get(firewall::custom_nat& e, zlb::web::request& r, char const* key, arena& a) {
  // A single target has a null last address, as set_target_range leaves it, so validity alone
  // would not do as the test for a range.
  const bool ranged = e.last_address.is_valid_and_nonzero();
  if (is(key, "nat-action")) {
    r.set_result(e.type);
  } else if (is(key, "chain")) {
    r.set_result(e.direction);
  } else if (is(key, "target-iface")) {
    r.set_result(static_cast<int>(e.translation_interface));
  } else if (is(key, "drop-original")) {
    r.set_result(e.drop ? 1 : 0);
  } else if (is(key, "target")) {
    std::string text;
    // Without an interface the target is the fixed address or range; with one, the text names the
    // interface instead of an address.
    if (e.translation_interface == interface::IFACE_NONE) {
      text = ranged ? address_text(e.first_address) + "-" + address_text(e.last_address)
                    : address_text(e.first_address);
    } else {
      // The list's lock is already held by list_get, so the order is the list's lock first, then
      // the interfaces'. Code that takes them the other way round could deadlock with this. The
      // guard also covers the use of d, which points at the interface's own record.
      zlb::os::mutex_guard g(a.interfaces.get_lock());
      interface::data* d = a.interfaces.find_interface(e.translation_interface);
      // An interface that is no longer found still gives "Auto ", so the entry stays readable.
      text = d != nullptr ? "Auto (" + d->label + ") " : std::string("Auto ");
    }
    r.set_result(text + port_suffix(e.first_port, e.last_port), true);
  } else if (is(key, "target-addr")) {
    r.set_result(ranged ? address_text(e.first_address) + " - " + address_text(e.last_address) + " "
                        : address_text(e.first_address) + " ",
                 true);
  } else if (is(key, "target-port")) {
    // Three forms: empty without a port, 80 for a single one, "80-90" for a range.
    if (e.first_port == -1)
      r.set_result("", false);
    else if (e.last_port == -1)
      r.set_result(e.first_port);
    else
      r.set_result(std::to_string(e.first_port) + "-" + std::to_string(e.last_port), false);
  } else {
    return false;
  }
  return true;
}

// What a set key taking a value did: its list's key done, a key of
// another list, or a value refused (the entry as it was).
enum class set_outcome { done, unknown, refused };

// Set keys taking a value. argv[4] is the value, counted by the caller.
set_outcome entry_set(firewall::port_forward& e, char const* key, char const* value) {
  if (is(key, "dest-addr")) {
    // A slip is refused, never forwarded to 0.0.0.0; empty is no address.
    if (!page_address(value, e.forward_address)) return set_outcome::refused;
  } else if (is(key, "dest-port")) {
    // Empty text clears the port to -1, which reads back as "n/a". The key holds a single port, so
    // the end of the range is reset with each set and none is left over from before.
    e.forward_first = *value == '\0' ? -1 : signed_number(value);
    e.forward_last = -1;
  } else {
    return set_outcome::unknown;
  }
  return set_outcome::done;
}

set_outcome entry_set(firewall::custom_filter& e, char const* key, char const* value) {
  if (is(key, "chain"))
    e.chain = signed_number(value);
  else if (is(key, "action"))
    e.action = signed_number(value);
  else
    return set_outcome::unknown;
  return set_outcome::done;
}

set_outcome entry_set(firewall::mac_filter& e, char const* key, char const* value) {
  if (is(key, "passthrough-action"))
    e.block_forwarding = signed_number(value);
  else if (is(key, "local-action"))
    e.block_access = signed_number(value);
  else
    return set_outcome::unknown;
  return set_outcome::done;
}

// "A", "A - B" or "A-B": the first address and the range end (null
// address without one); false, the entry unchanged, when either is given
// and is no address.
bool set_target_range(firewall::custom_nat& e, char const* value) {
  std::string text = value;
  std::string::size_type dash = text.find('-');
  std::string first = dash == std::string::npos ? text : text.substr(0, dash);
  // Both parts are parsed into locals and stored only when both are good. Parsing straight into
  // the entry would leave a new first address beside an old range end when the second part is
  // refused.
  zlb::tcpip::address first_address, last_address;
  if (!page_address(first.c_str(), first_address)) return false;
  if (dash != std::string::npos && !page_address(text.c_str() + dash + 1, last_address)) return false;
  e.first_address = first_address;
  e.last_address = last_address;
  return true;
}

set_outcome entry_set(firewall::custom_nat& e, char const* key, char const* value) {
  if (is(key, "nat-action")) {
    e.type = signed_number(value);
  } else if (is(key, "chain")) {
    e.direction = signed_number(value);
  } else if (is(key, "target-iface")) {
    e.translation_interface = static_cast<interface::interfaces>(signed_number(value));
  } else if (is(key, "target-addr")) {
    if (!set_target_range(e, value)) return set_outcome::refused;
  } else if (is(key, "target-port")) {
    // The parser gets a writable buffer of its own, since the words of the request are const. It
    // fills both ports of the entry directly.
    std::string text = value;
    parse_port_range(text.data(), e.first_port, e.last_port);
  } else if (is(key, "drop-original")) {
    e.drop = number(value) != 0;
  } else {
    return set_outcome::unknown;
  }
  return set_outcome::done;
}

// These four overloads give the lists one signature, so the list_get template can pass the arena
// without knowing its entry type. Only custom NAT uses it, to look up an interface's label.
bool list_get_entry(firewall::port_forward& e, zlb::web::request& r, char const* key, arena&) {
  return entry_get(e, r, key);
}
bool list_get_entry(firewall::custom_filter& e, zlb::web::request& r, char const* key, arena&) {
  return entry_get(e, r, key);
}
bool list_get_entry(firewall::mac_filter& e, zlb::web::request& r, char const* key, arena&) {
  return entry_get(e, r, key);
}
bool list_get_entry(firewall::custom_nat& e, zlb::web::request& r, char const* key, arena& a) {
  return entry_get(e, r, key, a);
}

// --- the lists' forms -------------------------------------------------------------

template <typename T>
void list_get(config_vector<T>& list, zlb::web::request& r, int argc, char const** argv, arena& a) {
  // The words are the area, the list, the key, the index and, for "match", the match's own key.
  // The count is checked in steps, because the whole-list keys need three words, an entry key four
  // and "match" five.
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return;
  char const* key = argv[2];
  if (is(key, "size")) return r.set_result(list.size());
  if (is(key, "valid-count")) return r.set_result(list.valid());
  // A read by its form that changes the list: firewall_get_needs_write picks out this key for that
  // reason. Like the two keys before it, it runs before this function takes the list's lock.
  if (is(key, "add")) return r.set_result(list.add());
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  // Held until the function returns, so e cannot be changed by another holder of the lock between
  // the look-up and the answer.
  zlb::os::mutex_guard g(list.lock);
  // An index that yields no entry gives null and answers -10, so the keys below may use e freely.
  T* e = list[signed_number(argv[3])];
  if (e == nullptr) return r.set_result(NO_ENTRY);
  if (is(key, "valid")) return r.set_result(e->in_use ? 1 : 0);
  if (is(key, "enabled")) return r.set_result(e->enabled ? 1 : 0);
  // The match handler sees the words after the index: in "firewall port-fwd match 2 key", argv + 4
  // makes "key" its first word and argc - 4 is 1.
  if (is(key, "match")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
    firewall_match_get_handler(e->match, r, argc - 4, argv + 4);
    return;
  }
  if (!list_get_entry(*e, r, key, a)) r.set_result(UNKNOWN_NAME);
}

template <typename T>
void list_set(config_vector<T>& list, zlb::web::request& r, int argc, char const** argv) {
  // Four words suffice for "delete", "validate" and "rollback". The keys that read argv[4] count
  // the fifth word further down.
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  char const* key = argv[2];
  // Concerns two places in the list and not one entry, so it is done before the lock and the
  // look-up below. The answer is 0 without a look at what the move did.
  if (is(key, "move")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
    list.move(signed_number(argv[3]), static_cast<int>(std::strtol(argv[4], nullptr, 10)));
    return r.set_result(0);
  }
  zlb::os::mutex_guard g(list.lock);
  T* e = list[signed_number(argv[3])];
  if (e == nullptr) return r.set_result(NO_ENTRY);
  if (is(key, "delete")) {
    // The entry is only marked as not in use and nothing is taken out of the list here, so the
    // indexes of the other entries stay valid for a page that still shows them.
    e->in_use = false;
    return r.set_result(0);
  }
  // Answers with the entry's own verdict instead of a plain 0.
  if (is(key, "validate")) return r.set_result(e->validate());
  if (is(key, "rollback")) {
    e->update();
    return r.set_result(0);
  }
  if (is(key, "match")) {
    firewall_match_set_handler(e->match, r, argc - 4, argv + 4);
    return;
  }
  // From here on each key reads argv[4], so the fifth word is counted once for all of them,
  // "enabled" included.
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
  if (is(key, "enabled")) {
    e->enabled = number(argv[4]) != 0;
    return r.set_result(0);
  }
  // The type of the entry picks the overload. An unknown key answers -11 and a refused value -12,
  // so a page can tell a wrong name from a wrong address; in both cases the entry is unchanged.
  switch (entry_set(*e, key, argv[4])) {
    case set_outcome::unknown: return r.set_result(UNKNOWN_NAME);
    case set_outcome::refused: return r.set_result(BAD_VALUE);
    case set_outcome::done: break;
  }
  r.set_result(0);
}

// --- the other sub-areas -----------------------------------------------------------

void pair_get(firewall::manager& fw, zlb::web::request& r, int argc, char const** argv, bool napt) {
  // "route-mode" and "inc-rel" share this function and differ in the field: napt for the first,
  // block for the second. argv[2] is the LAN's identifier and argv[3] the WAN's.
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  zlb::os::mutex_guard g(fw.get_lock());
  firewall::interface_pair* p = find_pair(fw.get_data(), argv[2], argv[3]);
  if (p == nullptr) return r.set_result(NO_PAIR);
  r.set_result(napt ? p->napt.load() : p->block.load());
}

void pair_set(firewall::manager& fw, zlb::web::request& r, int argc, char const** argv, bool napt) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
  // Taken before the search and kept past the store, so a rebuild runs either before the change or
  // after it.
  zlb::os::mutex_guard g(fw.get_lock());
  firewall::interface_pair* p = find_pair(fw.get_data(), argv[2], argv[3]);
  if (p == nullptr) return r.set_result(NO_PAIR);
  (napt ? p->napt : p->block).store(flag(argv[4]));
  r.set_result(0);
}

// The words after the area are the key, whether to search by class, and the class or id. A filter
// that does not exist reads as 0, whereas a set on it answers -10.
void filter_get(firewall::manager& fw, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
  if (!known_filter_key(argv[2])) return r.set_result(UNKNOWN_FILTER_KEY);
  zlb::os::mutex_guard g(fw.get_lock());
  firewall::packet_filter* f = find_filter(fw.get_data(), argv[3], argv[4]);
  if (f == nullptr) return r.set_result(0);
  // filter_field wants the variable, but a read has no use for it: the stored number is answered
  // as it is.
  bool is_flag = false;
  r.set_result(filter_field(*f, argv[2], is_flag)->load());
}

void filter_set(firewall::manager& fw, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 6)) return;
  if (!known_filter_key(argv[2])) return r.set_result(UNKNOWN_FILTER_KEY);
  zlb::os::mutex_guard g(fw.get_lock());
  firewall::packet_filter* f = find_filter(fw.get_data(), argv[3], argv[4]);
  if (f == nullptr) return r.set_result(NO_ENTRY);
  bool is_flag = false;
  std::atomic<int>* field = filter_field(*f, argv[2], is_flag);
  // With the value "8080", "web-port" stores 8080, but "qnv-web" stores 1.
  field->store(is_flag ? flag(argv[5]) : signed_number(argv[5]));
  r.set_result(0);
}

// The slot of a class flag, or -1 outside 0..4.
int class_slot(char const* text) {
  // As strtol keeps the sign, "-1" is refused by the lower bound. A text without digits leaves end
  // at its start and is refused too, instead of passing for slot 0.
  char* end = nullptr;
  long slot = std::strtol(text, &end, 10);
  if (end == text || slot < 0 || slot >= firewall::service_access::CLASSES) return -1;
  return static_cast<int>(slot);
}

void access_get(firewall::manager& fw, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return;
  firewall::data& d = fw.get_data();
  // Held from here to the answer, since the number of registrations, their rows and their names
  // are all read below.
  zlb::os::mutex_guard g(fw.get_lock());
  if (is(argv[2], "count")) return r.set_result(static_cast<int>(d.service_accesses.size()));
  const bool name = is(argv[2], "name"), allowed = is(argv[2], "allowed");
  if (!name && !allowed) return r.set_result(NO_ENTRY);
  // A name needs only the index, four words. "allowed" also needs the choice between WAN and class
  // and the identifier, six in all.
  if (!check_argc_min(r, argc, argv, GET_NAME, allowed ? 6 : 4)) return;
  // Read unsigned, so "-1" becomes a huge number and the single comparison with the size refuses
  // it.
  const unsigned long index = number(argv[3]);
  if (index >= d.service_accesses.size()) return r.set_result(NO_REGISTRATION);
  firewall::service_access& s = *d.service_accesses[index];
  if (name) return r.set_result(s.name, true);
  // Zero in argv[4] means that argv[5] is a WAN's identifier, searched for among the rows; any
  // other number means that it is a class slot, used as an index directly. So "allowed 0 1 2"
  // reads class slot 2 of the first registration.
  if (number(argv[4]) == 0) {
    const int wan = signed_number(argv[5]);
    for (int row = 0; row < s.wan_count(); ++row)
      if (s.wan_id(row) == wan) return r.set_result(s.wan_allowed(row).load() ? 1 : 0);
    return r.set_result(UNKNOWN_NAME);
  }
  const int slot = class_slot(argv[5]);
  if (slot < 0) return r.set_result(BAD_SLOT);
  r.set_result(s.class_allowed(slot).load() ? 1 : 0);
}

// There is no key word here, so each word stands one place earlier than in access_get: index, by
// class or not, slot or WAN, and the new value.
void access_set(firewall::manager& fw, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 6)) return;
  firewall::data& d = fw.get_data();
  zlb::os::mutex_guard g(fw.get_lock());
  const unsigned long index = number(argv[2]);
  const bool on = number(argv[5]) != 0;
  if (number(argv[3]) != 0) {
    // The slot is checked before the index, so a bad slot answers -20 even for a registration that
    // does not exist. With a good slot, an unknown index changes nothing and answers 0.
    const int slot = class_slot(argv[4]);
    if (slot < 0) return r.set_result(BAD_SLOT);
    if (index < d.service_accesses.size()) d.service_accesses[index]->class_allowed(slot).store(on);
    return r.set_result(0);
  }
  // An unknown index or WAN changes nothing and answers 0 as well. The loop does not stop at the
  // first match, so each row with this WAN is set.
  if (index < d.service_accesses.size()) {
    firewall::service_access& s = *d.service_accesses[index];
    const int wan = signed_number(argv[4]);
    for (int row = 0; row < s.wan_count(); ++row)
      if (s.wan_id(row) == wan) s.wan_allowed(row).store(on);
  }
  r.set_result(0);
}

// The helper's slot 0..4, or -1.
int conntrack_slot(char const* text) {
  // The unsigned comparison refuses "-1" along with numbers that are too large, so one test covers
  // both ends.
  const unsigned long slot = number(text);
  return slot < static_cast<unsigned long>(firewall::CONNTRACK_COUNT) ? static_cast<int>(slot) : -1;
}

}  // namespace

// argv[1] names the area and picks the function that counts and reads the remaining words. True is
// returned on every path, and errors travel as numbers in the answer.
bool service::firewall_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 2)) return true;
  firewall::manager& fw = arena_.firewall;
  firewall::data& d = fw.get_data();
  char const* area = argv[1];
  if (is(area, "route-mode") || is(area, "inc-rel")) {
    pair_get(fw, r, argc, argv, is(area, "route-mode"));
  } else if (is(area, "port-fwd")) {
    list_get(d.port_forwards, r, argc, argv, arena_);
  } else if (is(area, "pkt-filter")) {
    filter_get(fw, r, argc, argv);
  } else if (is(area, "service-access")) {
    access_get(fw, r, argc, argv);
  } else if (is(area, "cust-filters")) {
    list_get(d.custom_filters, r, argc, argv, arena_);
  } else if (is(area, "mac-filters")) {
    // The two default policies share the area's name with the MAC list but are no entries, so they
    // are caught before the list sees the key. When the key is missing, list_get answers the short
    // call.
    char const* key = argument(argc, argv, 2);
    if (key != nullptr && (is(key, "passthrough-default") || is(key, "local-default"))) {
      // The policies belong to the firewall's settings, so this is the firewall's lock and not the
      // list's.
      zlb::os::mutex_guard g(fw.get_lock());
      r.set_result(is(key, "local-default") ? d.mac_access_policy.load() : d.mac_forwarding_policy.load());
    } else {
      list_get(d.mac_filters, r, argc, argv, arena_);
    }
  } else if (is(area, "cust-nat")) {
    list_get(d.custom_nats, r, argc, argv, arena_);
  } else if (is(area, "conntrack")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
    if (is(argv[2], "count")) {
      r.set_result(firewall::CONNTRACK_COUNT);
    } else {
      // The slot is worked out from the text alone, before the lock, and it must be tested before
      // it indexes the array: -1 stands for a bad one.
      const int slot = conntrack_slot(argv[2]);
      zlb::os::mutex_guard g(fw.get_lock());
      if (slot < 0)
        r.set_result(BAD_SLOT);
      else
        r.set_result(d.conntrack[slot].load() != 0 ? 1 : 0);
    }
  } else {
    r.set_result(UNKNOWN_NAME);
  }
  return true;
}

// The other areas only change data in memory. A caller makes all its changes first and then sends
// "queued-reload" once, so that one rebuild takes in the lot.
bool service::firewall_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 2)) return true;
  firewall::manager& fw = arena_.firewall;
  firewall::data& d = fw.get_data();
  char const* area = argv[1];
  if (is(area, "queued-reload")) {
    // Hands the request to the service that owns the arena. The 0 means that the reload was asked
    // for and does not wait for the new rules.
    arena_.owner.request_firewall_reload();
    r.set_result(0);
  } else if (is(area, "route-mode") || is(area, "inc-rel")) {
    pair_set(fw, r, argc, argv, is(area, "route-mode"));
  } else if (is(area, "port-fwd")) {
    list_set(d.port_forwards, r, argc, argv);
  } else if (is(area, "cust-filters")) {
    list_set(d.custom_filters, r, argc, argv);
  } else if (is(area, "cust-nat")) {
    list_set(d.custom_nats, r, argc, argv);
  } else if (is(area, "pkt-filter")) {
    filter_set(fw, r, argc, argv);
  } else if (is(area, "service-access")) {
    access_set(fw, r, argc, argv);
  } else if (is(area, "mac-filters")) {
    char const* key = argument(argc, argv, 2);
    if (key != nullptr && (is(key, "passthrough-default") || is(key, "local-default"))) {
      // A policy's value is the fourth word; the list's own keys are counted in list_set.
      if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return true;
      zlb::os::mutex_guard g(fw.get_lock());
      (is(key, "local-default") ? d.mac_access_policy : d.mac_forwarding_policy).store(signed_number(argv[3]));
      r.set_result(0);
    } else {
      list_set(d.mac_filters, r, argc, argv);
    }
  } else if (is(area, "conntrack")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return true;
    const int slot = conntrack_slot(argv[2]);
    // A bad slot is answered without taking the lock, and the array is indexed only in the other
    // branch.
    if (slot < 0) {
      r.set_result(BAD_SLOT);
    } else {
      zlb::os::mutex_guard g(fw.get_lock());
      d.conntrack[slot].store(flag(argv[3]));
      r.set_result(0);
    }
  } else {
    r.set_result(UNKNOWN_NAME);
  }
  return true;
}

// "add" of a list takes a new entry: a change, though asked through qnvGet.
bool firewall_get_needs_write(int argc, char const** argv) {
  // Both words may be missing and then come back as null, which counts as no write: list_get
  // refuses such a short call before it adds anything. The list's name is tested as well, so "add"
  // after an area without entries asks for no write right.
  char const* list = argument(argc, argv, 1);
  char const* key = argument(argc, argv, 2);
  return list != nullptr && key != nullptr && is_list(list) && is(key, "add");
}

}  // namespace zt::qnv::web
