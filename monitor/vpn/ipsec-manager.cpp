// The IPsec tunnel model and its records.
#include "monitor/vpn/ipsec-manager.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "monitor/arena.h"
#include "zlb/configs/field-table.h"
#include "zlb/configs/tokenise.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::ipsec {

namespace {

// These helpers cut their result at 63 characters. The keys built with them stay well under that,
// such as ipsec-conf-tun-physical-3-1 with 27. The format is not a literal at the call to
// snprintf, so its conversions must be matched to the arguments by hand.
std::string format(const char* f, int a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}
std::string format(const char* f, int a, int b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}
std::string format(const char* f, const std::string& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, s.c_str());
  return buf;
}
std::string format(const char* f, const std::string& s, int a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, s.c_str(), a);
  return buf;
}

// The records' numbers are unsigned decimal, kept as int; their flags are
// any such number but 0, however long.
zlb::configs::field flag_row(char letter, bool& member) {
  // The number is tested as an unsigned long, before any narrowing to int, so 4294967296 still
  // means on; "-1" is on too, and text without digits is off. The row keeps a reference to the
  // member, so a table must not outlive the object it was made from.
  return zlb::configs::other(
      letter, [&member](const char* v) { member = std::strtoul(v, nullptr, 10) != 0; },
      [&member] { return std::string(member ? "1" : "0"); });
}

// An unsigned decimal number kept and written as unsigned.
zlb::configs::field unsigned_row(char letter, unsigned& member) {
  // Only the low 32 bits are kept: "-1" becomes 4294967295 and is written back that way, while
  // 4294967296 becomes 0.
  return zlb::configs::other(
      letter, [&member](const char* v) { member = static_cast<unsigned>(std::strtoul(v, nullptr, 10)); },
      [&member] { return std::to_string(member); });
}

// One map's seven settings under the letters given (enabled first).
zlb::configs::field_table map_fields(TrafficMap& m, const char* letters) {
  using namespace zlb::configs;
  // The letters must be at least seven, in this order: enabled, then type, address and prefix of
  // the local side, then the same three of the remote side. A prefix may be negative, and -1 is
  // what a map without one holds.
  return {flag_row(letters[0], m.enabled),
          unsigned_number(letters[1], m.local_type),
          address(letters[2], m.local_address),
          zlb::configs::wrapped_number(letters[3], m.local_prefix),
          unsigned_number(letters[4], m.remote_type),
          address(letters[5], m.remote_address),
          zlb::configs::wrapped_number(letters[6], m.remote_prefix)};
}

// Used for map 1 in the shared maps record and for every map in its own record.
constexpr const char* MAP_LETTERS = "abcdefg";
// The record of the second and third maps, of an older form: the third
// under letters of its own.
constexpr const char* THIRD_MAP_LETTERS = "lmnopqr";

zlb::configs::field_table trafmap_fields(IPSecTunnel& t) {
  // Two tables are joined into one record, which works only because a to g and l to r share no
  // letter.
  zlb::configs::field_table table = map_fields(t.maps[1], MAP_LETTERS);
  for (zlb::configs::field& f : map_fields(t.maps[2], THIRD_MAP_LETTERS)) table.push_back(std::move(f));
  return table;
}

// The local side's record holds the physical layer's interface and next hop,
// which reach it through UpdateConfigure.
struct physical_values {
  // These starting values are what a record without the keys leaves behind. The unset interface
  // makes BackCompat() choose one later.
  int iface = IFACE_UNSET;
  int hop_type = NEXT_HOP_PEER;
  zlb::tcpip::address hop;
};

// Map 0 has its local half in this record and its remote half in the one below. The o, n and g
// rows land in p, not in the tunnel, so whoever reads with this table must pass p on to the
// physical layer.
zlb::configs::field_table local_fields(IPSecTunnel& t, physical_values& p) {
  using namespace zlb::configs;
  return {unsigned_number('o', p.iface),
          unsigned_number('n', p.hop_type),
          unsigned_number('s', t.maps[0].local_type),
          unsigned_number('p', t.local_protocol),
          unsigned_number('r', t.local_port),
          address('g', p.hop),
          address('v', t.maps[0].local_address),
          zlb::configs::wrapped_number('m', t.maps[0].local_prefix),
          flag_row('e', t.maps[0].enabled)};
}

zlb::configs::field_table remote_fields(IPSecTunnel& t) {
  using namespace zlb::configs;
  return {unsigned_number('d', t.maps[0].remote_type), unsigned_number('p', t.remote_protocol),
          unsigned_number('r', t.remote_port), address('s', t.maps[0].remote_address),
          zlb::configs::wrapped_number('m', t.maps[0].remote_prefix)};
}

// The older connection-maintenance keys, read and never written: "m" (with
// the startup) or "n" (0 to 4) give the maintenance the flags now hold.
struct older_maintenance {
  // A separate flag is needed because m itself can be read as -1. For n the start value 5 lies
  // outside 0 to 4 and means that no usable n was given.
  bool had_m = false;
  int m = -1;
  int n = 5;
};

zlb::configs::field_table params_fields(IPSecTunnel& t, older_maintenance& older) {
  using namespace zlb::configs;
  // Fields are written in the order of these rows. Those for m and n have no writer, so saving a
  // record drops the older keys for good.
  return {flag_row('v', t.valid),
          flag_row('e', t.enabled),
          unsigned_number('u', t.p1_auth_mode),
          unsigned_number('w', t.p2_auth_mode),
          unsigned_number('s', t.startup),
          flag_row('a', t.aggr_mode),
          flag_row('p', t.pfs),
          unsigned_number('i', t.ike_lifetime, LIFETIME_MINUTES),
          unsigned_number('k', t.key_lifetime, LIFETIME_MINUTES),
          flag_row('l', t.dpd_enabled),
          flag_row('q', t.clear_route),
          zlb::configs::wrapped_number('d', t.dpd_delay),
          zlb::configs::wrapped_number('t', t.dpd_timeout),
          text('b', t.ike_encrypt),
          text('c', t.ike_hash),
          text('f', t.ike_group),
          text('g', t.esp_encrypt),
          text('h', t.esp_hash),
          text('j', t.pfs_group),
          other(
              'm',
              [&older](const char* v) {
                // The value is only noted here. It has to be combined with the startup, which may
                // stand later in the same text, so Update() decides after the whole record has
                // been read.
                older.had_m = true;
                older.m = read_unsigned_number(v);
              },
              nullptr),
          other(
              'n',
              [&older](const char* v) {
                const int n = read_unsigned_number(v);
                // Anything outside 0 to 4 is ignored and leaves the flags to the newer letters.
                if (n >= 0 && n <= 4) older.n = n;
              },
              nullptr)};
}

zlb::configs::field_table params2_fields(IPSecTunnel& t) {
  using namespace zlb::configs;
  return {text('l', t.label),
          flag_row('r', t.init_rekey),
          unsigned_number('m', t.rekey_margin),
          unsigned_number('f', t.rekey_fuzz),
          unsigned_number('o', t.mode),
          text('c', t.cert),
          flag_row('a', t.common_cert)};
}

// The password runs to the end of its record: it may hold ';'.
constexpr char XAUTH_LAST_KEY = 'p';

zlb::configs::field_table xauth_fields(IPSecTunnel& t) {
  using namespace zlb::configs;
  // The password row must stay last, since reading stops splitting at its key: "u=bob;p=pa;ss"
  // gives the password "pa;ss".
  return {text('u', t.xauth_user, XAUTH_LENGTHS), text(XAUTH_LAST_KEY, t.xauth_pass, XAUTH_LENGTHS)};
}

// The selector's record holds the connection tester's settings, which reach
// it through Configure; reading tells whether it gave the label.
struct tester_values {
  // An operation of -1 means the record had none; Update() then offers -1 to the tester's
  // conversion.
  int operation = -1;
  unsigned poll = 0, retry = 0, fails = 0, establish = 0;
  bool had_label = false;
};

// The label runs to the end of the selector's record.
constexpr char SELECTOR_LAST_KEY = 'l';

zlb::configs::field_table selector_fields(TunnelGroup& g, tester_values& v) {
  using namespace zlb::configs;
  return {other(
              'p',
              [&g](const char* text) {
                RedundancyModelMode m;
                // A value outside the modes, such as p=7, leaves the group's present mode in
                // place.
                if (ConvertRedundancyModelMode(read_unsigned_number(text), m)) g.redundancy_mode = m;
              },
              [&g] { return std::to_string(static_cast<int>(g.redundancy_mode)); }),
          unsigned_number('r', g.reconnect_timeout),
          unsigned_number('e', g.primary_exclusive_timeout),
          unsigned_number('h', g.secondary_hold_timeout),
          unsigned_number('O', v.operation),
          unsigned_row('P', v.poll),
          unsigned_row('R', v.retry),
          unsigned_row('F', v.fails),
          unsigned_row('E', v.establish),
          other(
              SELECTOR_LAST_KEY,
              [&g, &v](const char* text) {
                // Noted even when the text is empty, so "l=" is an empty label in the current form
                // and does not trigger the conversion of older records.
                v.had_label = true;
                g.label = text;
              },
              [&g] { return g.label; })};
}

// The second physical layer of an older record, read once and emptied.
zlb::configs::field_table legacy_physical_fields(physical_values& p) {
  using namespace zlb::configs;
  // The letters differ from those of the local side's record: n is the next hop's address here,
  // but its type there.
  return {address('n', p.hop), unsigned_number('t', p.hop_type), unsigned_number('i', p.iface)};
}

zlb::configs::field_table globals_fields(bool& debug, bool& enable, bool& nat_traversal, int& keepalive, int& mtu) {
  using namespace zlb::configs;
  // The order of these rows is the order of the stored text, and the MTU is the only one read with
  // a range.
  return {flag_row('d', debug), flag_row('e', enable), flag_row('t', nat_traversal), unsigned_number('k', keepalive),
          unsigned_number('m', mtu, MTUS)};
}

}  // namespace

// The first character must be a letter, the rest may also be digits, '_', '-' or '.': "Site-1"
// passes, "1Site" and an empty text do not. Plain ASCII ranges keep the answer independent of the
// locale.
bool LabelAllowed(const std::string& text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(text[0])) return false;
  for (char c : text)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.') return false;
  return true;
}

bool XauthUserAllowed(const std::string& text) {
  if (!XAUTH_LENGTHS.holds(static_cast<long>(text.size())) || !zlb::configs::is_field_text(text)) return false;
  // Reading the bytes as unsigned makes those from 0x80 up fall under the upper limit, where
  // signed ones would compare as negative. Blanks are refused along with the control characters.
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
  return true;
}

// Wider than the user name's rule: blanks, ';', '#' and the single quote are allowed. The double
// quote and the backslash are not, because XauthPasswordWord() puts quotes around the text without
// escaping anything.
bool XauthPasswordAllowed(const std::string& text) {
  if (!XAUTH_LENGTHS.holds(static_cast<long>(text.size()))) return false;
  for (unsigned char c : text)
    if (c < ' ' || c >= 0x7f || c == '"' || c == '\\') return false;
  return true;
}

std::string XauthPasswordWord(const std::string& text) {
  // Quotes are added only when a blank, a single quote or '#' is present: "pass" stays as it is,
  // "pa ss" comes out in double quotes. The text must already have passed XauthPasswordAllowed().
  if (text.find_first_of(" '#") == std::string::npos) return text;
  return "\"" + text + "\"";
}

bool AlgorithmAllowed(const std::string& text) {
  // An empty text is accepted, which an unset PFS group needs. "sha2_256" passes and "sha2-256"
  // does not.
  if (text.size() > ALGORITHM_TEXT_MAX) return false;
  // std::isalnum needs a value in the range of unsigned char; a negative char would be undefined
  // behaviour.
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

bool ValidateRedundancyModelMode(int value) { return value >= 0 && value <= 2; }

bool ConvertRedundancyModelMode(int value, RedundancyModelMode& out) {
  // On failure out is left untouched, so a caller must not use it unless the result is true.
  if (!ValidateRedundancyModelMode(value)) return false;
  out = static_cast<RedundancyModelMode>(value);
  return true;
}

// ---------------------------------------------------------------- traffic map

void TrafficMap::CloneConfiguration(const TrafficMap& o) {
  // Members are copied one at a time, so a setting added to the map must be added here as well, or
  // a cloned tunnel loses it.
  enabled = o.enabled;
  local_type = o.local_type;
  local_address = o.local_address;
  local_prefix = o.local_prefix;
  remote_type = o.remote_type;
  remote_address = o.remote_address;
  remote_prefix = o.remote_prefix;
}

// ---------------------------------------------------------------- physical layer

PhysicalLayerConfiguration::PhysicalLayerConfiguration(zlb::configs::agent& store, int group, int sub)
    : remote_host(store,
                  sub == 0 ? format("ipsec-conf-tun-rem-hst-%d", group)
                           : format("ipsec-conf-tun-rem-hst-%d-%d", group, sub),
                  "") {}

void PhysicalLayerConfiguration::Configure(int iface, NextHopTypeEnum type, const zlb::tcpip::address& hop,
                                           const char* host) {
  interface_id = iface;
  next_hop_type = type;
  next_hop = hop;
  // The host goes straight into its store element, and a null pointer counts as an empty host.
  remote_host.set(host != nullptr ? host : "");
}

void PhysicalLayerConfiguration::UpdateConfigure(int iface, NextHopTypeEnum type, const zlb::tcpip::address& hop) {
  interface_id = iface;
  // A stored type of 0 becomes the peer, so "n=0" is written back as "n=1". The remote host is not
  // touched, since it has a record of its own.
  next_hop_type = type == 0 ? NEXT_HOP_PEER : type;
  next_hop = hop;
}

void PhysicalLayerConfiguration::CloneConfiguration(const PhysicalLayerConfiguration& o) {
  Configure(o.interface_id, o.next_hop_type, o.next_hop, o.remote_host.peek());
}

void PhysicalLayerConfiguration::Invalidate() {
  // The value for no interface differs from the unset one, so BackCompat() does not later pick an
  // interface for a layer invalidated on purpose.
  interface_id = interface::IFACE_NONE;
  remote_host.set("");
}

void PhysicalLayerConfiguration::BackCompat(arena& a) {
  // Only an interface that no record set is chosen here; one that was given is kept even if this
  // unit lacks it. The cellular interface is preferred, then the WAN, and the LAN is taken without
  // a check as the last resort.
  if (interface_id != IFACE_UNSET) return;
  if (a.interfaces.validate_interface(interface::IFACE_WLS))
    interface_id = interface::IFACE_WLS;
  else if (a.interfaces.validate_interface(interface::IFACE_WAN))
    interface_id = interface::IFACE_WAN;
  else
    interface_id = interface::IFACE_LAN;
}

bool PhysicalLayerConfiguration::IsRouteToRemoteUp(arena& a) const {
  // Asking while the interface is still unset means Update() has not run BackCompat() yet. That is
  // reported as a broken precondition and answered with false.
  if (interface_id == IFACE_UNSET) {
    zt::__zt_assert_failed("ipsec-manager", __LINE__, "IsRouteToRemoteUp");
    return false;
  }
  if (interface_id == interface::IFACE_NONE) return false;
  interface::data* d = a.interfaces.find_interface(static_cast<interface::interfaces>(interface_id));
  // An interface that cannot be found counts as down.
  return d != nullptr && d->link_up.load() != 0;
}

// ---------------------------------------------------------------- tunnel

IPSecTunnel::IPSecTunnel(arena& a, TunnelGroup& group, interface::aggregate_interface& aggregate, int g, int s)
    : label(s == 0 ? format("IPsec-%d", g + 1) : format("IPsec-%d-%d", g + 1, s)),
      physical(a.store, g, s),
      group_(group),
      group_index_(g),
      sub_(s),
      suffix_(s == 0 ? std::to_string(g) : format("%d-%d", g, s)) {
  // Each element's key ends in the group number for a primary, as in "-2", and in group and sub
  // number for a secondary, as in "-2-1". Changing the suffix would cut a unit off from its stored
  // records.
  local_id.insert(a.store, format("ipsec-conf-tun-lcl-id-%s", suffix_).c_str(), "");
  remote_id.insert(a.store, format("ipsec-conf-tun-rem-id-%s", suffix_).c_str(), "");
  psk.insert(a.store, format("ipsec-conf-tun-psk-%s", suffix_).c_str(), "");
  lcl_.insert(a.store, format("ipsec-conf-tun-lcl-%s", suffix_).c_str(), "");
  rem_.insert(a.store, format("ipsec-conf-tun-rem-%s", suffix_).c_str(), "");
  params_.insert(a.store, format("ipsec-conf-tun-params-%s", suffix_).c_str(), "");
  params2_.insert(a.store, format("ipsec-conf-tun-params2-%s", suffix_).c_str(), "");
  xauth_.insert(a.store, format("ipsec-conf-tun-xauth-%s", suffix_).c_str(), "");
  trafmap_.insert(a.store, format("ipsec-conf-tun-trafmap-%s", suffix_).c_str(), "");
  for (int i = 0; i < TRAFFIC_MAPS; ++i)
    map_elements_[i] = std::make_unique<zlb::configs::element>(a.store, format("ipsecConfTunTmap-%s-%d", suffix_, i),
                                                               std::string());
  // A tunnel without any map record still has one traffic map, and with it one connection.
  maps[0].enabled = true;
  // Offsets 0 to 3 are the primaries and 4 to 7 the secondaries, so group 1's secondary is at
  // offset 1 + 4 = 5. Registration may give null, which is why the methods below test the pointer
  // before they use it.
  iface_ = a.interfaces.register_interface(interface::IFACE_IPSEC + g + 4 * s, "IPsec", "ipsec+",
                                           interface::CLASS_VPN, false);
  if (iface_ != nullptr) {
    iface_->aggregate = &aggregate;
    iface_->owner_evaluated.store(true);
    aggregate.members.push_back(iface_);
    while (iface_->extra_addresses.size() < EXTRA_ADDRESSES) iface_->extra_addresses.emplace_back();
  }
}

void IPSecTunnel::Enable(bool on) {
  enabled = on;
  // Marked as changed even when the flag keeps its value.
  changed = true;
}

void IPSecTunnel::Label(const char* text) {
  // The comparison has to come before the assignment. The interface's label is refreshed each
  // time, but the manager restarts only if the text really changed.
  const bool differs = label != text;
  label = text;
  if (iface_ != nullptr) iface_->label = GroupLabel();
  if (differs) group_.GetManager().Restart();
}

std::string IPSecTunnel::GroupLabel() const { return group_.Label() + "_" + label; }

std::string IPSecTunnel::ConnectionName(int i) const {
  // Any mode but 0 has a single connection, number 0, whichever maps are enabled. An empty result
  // means that the tunnel has no such connection.
  if (mode != 0) return i == 0 ? GroupLabel() + "_TM0" : std::string();
  if (i < 0 || i >= TRAFFIC_MAPS || !maps[i].enabled) return std::string();
  return GroupLabel() + "_TM" + std::to_string(i);
}

bool IPSecTunnel::LabelMatches(const std::string& name, int& map_index) const {
  // The index is reset first, so a caller sees -1 both when nothing matches and when the name is
  // the tunnel's without a map suffix.
  map_index = -1;
  if (!Enabled()) return false;
  if (mode != 0) {
    if (name == ConnectionName(0)) {
      map_index = 0;
      return true;
    }
  } else {
    for (int i = 0; i < TRAFFIC_MAPS; ++i) {
      // The enabled test is needed besides the comparison: a disabled map's name is empty and
      // would equal an empty name.
      if (maps[i].enabled && name == ConnectionName(i)) {
        map_index = i;
        return true;
      }
    }
  }
  return name == GroupLabel();
}

void IPSecTunnel::CloneConfiguration(const IPSecTunnel& o, const std::string& new_label) {
  // Each setting is listed by hand, so a new one must be added here. State of the running tunnel,
  // such as connected_since and changed, is not taken over.
  valid = o.valid;
  enabled = o.enabled;
  p1_auth_mode = o.p1_auth_mode;
  p2_auth_mode = o.p2_auth_mode;
  startup = o.startup;
  aggr_mode = o.aggr_mode;
  pfs = o.pfs;
  ike_lifetime = o.ike_lifetime;
  key_lifetime = o.key_lifetime;
  dpd_enabled = o.dpd_enabled;
  dpd_delay = o.dpd_delay;
  dpd_timeout = o.dpd_timeout;
  clear_route = o.clear_route;
  local_protocol = o.local_protocol;
  local_port = o.local_port;
  remote_protocol = o.remote_protocol;
  remote_port = o.remote_port;
  ike_encrypt = o.ike_encrypt;
  ike_hash = o.ike_hash;
  ike_group = o.ike_group;
  esp_encrypt = o.esp_encrypt;
  esp_hash = o.esp_hash;
  pfs_group = o.pfs_group;
  init_rekey = o.init_rekey;
  rekey_margin = o.rekey_margin;
  rekey_fuzz = o.rekey_fuzz;
  mode = o.mode;
  cert = o.cert;
  common_cert = o.common_cert;
  // The ids and the key are store elements tied to this tunnel's own keys, so their text is copied
  // and the elements stay where they are.
  local_id.set(o.local_id.peek());
  remote_id.set(o.remote_id.peek());
  psk.set(o.psk.peek());
  xauth_user = o.xauth_user;
  xauth_pass = o.xauth_pass;
  for (int i = 0; i < TRAFFIC_MAPS; ++i) maps[i].CloneConfiguration(o.maps[i]);
  physical.CloneConfiguration(o.physical);
  // The copy gets its own name, for two tunnels of one group with the same label would have the
  // same connection names. It must be set before GroupLabel() is used for the interface.
  label = new_label;
  if (iface_ != nullptr) {
    iface_->label = GroupLabel();
    iface_->active = valid;
  }
}

// 0 stands for a tunnel not in use, 2 for one that should initiate but is not connected, and 1 for
// the rest: connected, or waiting for the other side.
int IPSecTunnel::Errored() const {
  if (!Enabled()) return 0;
  if (connected_since != 0 || startup != STARTUP_INITIATE) return 1;
  return 2;
}

void IPSecTunnel::Update(arena& a) {
  // The local record's interface and next hop are collected in p and then moved to the physical
  // layer, where a type of 0 is corrected.
  physical_values p;
  zlb::configs::read_fields(lcl_, local_fields(*this, p));
  physical.UpdateConfigure(p.iface, static_cast<NextHopTypeEnum>(p.hop_type), p.hop);
  zlb::configs::read_fields(rem_, remote_fields(*this));
  older_maintenance older;
  zlb::configs::read_fields(params_, params_fields(*this, older));
  int old_n = older.n;
  // m takes precedence over n. With the initiating startup, m=1 gives 4 and m=0 gives 3; with
  // another startup they give 2 and 1.
  if (older.had_m) old_n = startup == STARTUP_INITIATE ? (older.m != 0 ? 4 : 3) : (older.m != 0 ? 2 : 1);
  switch (old_n) {
    case 0:
      // 0 is the one older value that switches DPD off, whatever the l letter said.
      dpd_enabled = false;
      clear_route = false;
      break;
    case 1: clear_route = false; break;
    case 2: clear_route = true; break;
    case 3:
    case 4:
      // Both values end the same way: the tunnel initiates and clear-route is off, even if the
      // record had q=1.
      startup = STARTUP_INITIATE;
      clear_route = false;
      break;
    // The value 5 arrives here when neither older key was given, and the flags stay as the newer
    // letters set them.
    default: break;
  }
  zlb::configs::read_fields(params2_, params2_fields(*this));
  // Without the last key a password holding ';' would end at that character.
  zlb::configs::read_fields(xauth_, xauth_fields(*this), XAUTH_LAST_KEY);
  zlb::configs::read_fields(trafmap_, trafmap_fields(*this));
  // Each map's own record comes later and wins.
  for (int i = 0; i < TRAFFIC_MAPS; ++i) zlb::configs::read_fields(*map_elements_[i], map_fields(maps[i], MAP_LETTERS));
  // Negative times are raised to 0 before the test below, so "d=-5;t=0" also ends with DPD off.
  if (dpd_delay < 0) dpd_delay = 0;
  if (dpd_timeout < 0) dpd_timeout = 0;
  if (dpd_delay == 0 && dpd_timeout == 0) dpd_enabled = false;
  if (iface_ != nullptr) {
    iface_->label = GroupLabel();
    iface_->active = valid;
  }
  // A remote host is enough to make the tunnel valid, even if its record says v=0. An empty host
  // leaves the flag as read.
  if (physical.remote_host.peek()[0] != '\0') valid = true;
  // Has to follow the reading of the local record, which may already name an interface.
  physical.BackCompat(a);
  changed = true;
}

// Writing through a table only reads the members it names.
std::string IPSecTunnel::ParamsRecord() const {
  // The table binds a reference to this object, so it must exist although the rows using it write
  // nothing.
  older_maintenance unused;
  return zlb::configs::whole_fields_text(params_fields(const_cast<IPSecTunnel&>(*this), unused));
}

std::string IPSecTunnel::Params2Record() const {
  return zlb::configs::whole_fields_text(params2_fields(const_cast<IPSecTunnel&>(*this)));
}

std::string IPSecTunnel::XauthRecord() const {
  return zlb::configs::whole_fields_text(xauth_fields(const_cast<IPSecTunnel&>(*this)));
}

bool IPSecTunnel::RecordsFit() const {
  // Only these three records hold free text of varying length; the others are made of numbers,
  // flags and addresses. The size is taken before anything is stored, so a caller can refuse
  // settings that are too long.
  const auto max = static_cast<std::size_t>(zlb::configs::element::max_value);
  return ParamsRecord().size() <= max && Params2Record().size() <= max && XauthRecord().size() <= max;
}

void IPSecTunnel::Finalise() {
  // The reverse of Update(): interface, next hop type and address go from the physical layer into
  // the local record. The ids, the key and the remote host are not written here, as they live in
  // elements of their own.
  physical_values p{physical.interface_id, static_cast<int>(physical.next_hop_type), physical.next_hop};
  lcl_.set(zlb::configs::fields_text(local_fields(*this, p)));
  rem_.set(zlb::configs::fields_text(remote_fields(*this)));
  params_.set(ParamsRecord());
  params2_.set(Params2Record());
  xauth_.set(XauthRecord());
  // Maps 1 and 2 are saved twice, here and in their own records. Both get the same values, so the
  // order in which they are read back makes no difference.
  trafmap_.set(zlb::configs::fields_text(trafmap_fields(*this)));
  for (int i = 0; i < TRAFFIC_MAPS; ++i)
    map_elements_[i]->set(zlb::configs::fields_text(map_fields(maps[i], MAP_LETTERS)));
  if (iface_ != nullptr) {
    iface_->label = GroupLabel();
    iface_->active = valid;
  }
}

// ---------------------------------------------------------------- group

TunnelGroup::TunnelGroup(arena& a, Manager& m, interface::aggregate_interface& aggregate, int index)
    : last_switch_time(zlb::os::uptime()),
      manager_(m),
      index_(index),
      selector_(a.store, format("ipsec-conf-tun-selector-%d", index), ""),
      legacy_physical_(a.store, format("ipsec-conf-tun-physical-%d-%d", index, 1), ""),
      primary(a, *this, aggregate, index, 0),
      secondary(a, *this, aggregate, index, 1),
      tester(a, m.DebugFlag(), format("ipsec-ct-%d", index), format("ipsec-ct-%d", index), nullptr, 1) {}

IPSecTunnel* TunnelGroup::GetIPSecTunnel(int i) {
  if (i == 0) return &primary;
  if (i == 1) return &secondary;
  return nullptr;
}

IPSecTunnel* TunnelGroup::FindIPSecTunnel(const std::string& name, int& map_index) {
  // The primary is asked first, so it wins if both tunnels carry the same name.
  if (primary.LabelMatches(name, map_index)) return &primary;
  if (secondary.LabelMatches(name, map_index)) return &secondary;
  map_index = -1;
  return nullptr;
}

void TunnelGroup::Enable(bool on) {
  primary.Enable(on);
  secondary.Enable(on);
}

void TunnelGroup::RequestRestart() {
  // This only marks the two tunnels as changed; a restart of everything goes through the manager's
  // Restart().
  primary.changed = true;
  secondary.changed = true;
}

void TunnelGroup::Label(const char* text) {
  const bool differs = label != text;
  label = text;
  // Each interface's label begins with the group's label, so both must be rebuilt when it changes.
  for (IPSecTunnel* t : {&primary, &secondary})
    if (t->Interface() != nullptr) t->Interface()->label = t->GroupLabel();
  if (differs) manager_.Restart();
}

void TunnelGroup::Configure(const std::string& text, RedundancyModelMode mode, unsigned long reconnect,
                            unsigned long exclusive, unsigned long hold) {
  // Compared before the assignment, as in Label(). The two tunnels are marked as changed on every
  // call, but the manager restarts only for a new label.
  const bool differs = label != text;
  label = text;
  for (IPSecTunnel* t : {&primary, &secondary})
    if (t->Interface() != nullptr) t->Interface()->label = t->GroupLabel();
  redundancy_mode = mode;
  reconnect_timeout = static_cast<int>(reconnect);
  primary_exclusive_timeout = static_cast<int>(exclusive);
  secondary_hold_timeout = static_cast<int>(hold);
  RequestRestart();
  if (differs) manager_.Restart();
}

void TunnelGroup::EvaluateValid(arena& a) {
  // This can only withdraw validity, never grant it: a tunnel cleared here stays invalid until its
  // settings are read or set again.
  for (IPSecTunnel* t : {&primary, &secondary})
    if (t->valid && !a.interfaces.validate_interface(static_cast<interface::interfaces>(t->physical.interface_id)))
      t->valid = false;
}

void TunnelGroup::Update(arena& a) {
  tester_values v;
  // Read before the tunnels, so their interface labels are built from the group's stored name.
  zlb::configs::read_fields(selector_, selector_fields(*this, v), SELECTOR_LAST_KEY);
  primary.Update(a);
  secondary.Update(a);
  if (!v.had_label) {
    // An older record: the group takes the primary's label, and a second
    // physical layer of the old form becomes a secondary tunnel.
    Label(primary.label.c_str());
    // Reached only when the selector has no label key, so a record already in the current form is
    // never converted again.
    if (legacy_physical_.peek()[0] != '\0') {
      physical_values legacy;
      // Starting from no interface shows whether the old record named one; without it nothing is
      // converted.
      legacy.iface = interface::IFACE_NONE;
      zlb::configs::read_fields(legacy_physical_, legacy_physical_fields(legacy));
      if (legacy.iface != interface::IFACE_NONE) {
        // The host is copied to a string of its own because the clone below overwrites the
        // secondary's element with the primary's host.
        const std::string host = secondary.physical.RemoteHost();
        // The digit is simply appended, so "IPsec-1" gives "IPsec-12" and not "IPsec-1-2".
        secondary.CloneConfiguration(primary, primary.label + "2");
        secondary.physical.Configure(legacy.iface, static_cast<NextHopTypeEnum>(legacy.hop_type), legacy.hop,
                                     host.c_str());
      }
    }
  }
  ConnectionTester::Operation operation;
  if (ConnectionTester::ConvertOperation(v.operation, operation))
    tester.Configure(operation, v.poll, v.retry, v.fails, v.poll, v.operation == 0 ? 0 : v.establish);
  tester.ClearStats();
  tester.Update();
}

void TunnelGroup::Finalise() {
  primary.Finalise();
  secondary.Finalise();
  tester_values v;
  // The tester keeps these values itself, so they are fetched from it just before the selector is
  // written.
  v.operation = static_cast<int>(tester.GetOperation());
  v.poll = tester.PollPeriod();
  v.retry = tester.RetryPeriod();
  v.fails = tester.Retries();
  v.establish = tester.EstablishmentCount();
  selector_.set(zlb::configs::fields_text(selector_fields(*this, v)));
  // Emptied after the converted secondary has been saved. The selector written above now has a
  // label key as well, and either of the two prevents a second conversion.
  legacy_physical_.set("");
  tester.Finalise();
}

// ---------------------------------------------------------------- manager

Manager::Manager(arena& a)
    : arena_(a),
      globals_(a.store, "ipsec-globals", ""),
      firewall_access_(a.store, "IPsec VPN"),
      daemon_check_time_(zlb::os::uptime()),
      last_consistent_status_time_(zlb::os::uptime()) {
  // The manager owns the access object and hands out its address, so the object must live as long
  // as the firewall uses it.
  a.firewall.register_service_access(&firewall_access_);
  aggregate_.label = "Any IPsec";
  aggregate_.device_pattern = "ipsec+";
  aggregate_.first_id = interface::IFACE_IPSEC;
  // The groups come last because their tunnels add their interfaces to the aggregate as they are
  // constructed. The index is also what the record keys and interface ids are built from.
  for (int g = 0; g < GROUPS; ++g) groups_.push_back(std::make_unique<TunnelGroup>(a, *this, aggregate_, g));
}

Manager::~Manager() = default;

TunnelGroup* Manager::GetTunnelGroup(int i) {
  // The range is checked before the cast, as a negative index would turn into a huge unsigned one.
  return i >= 0 && i < GROUPS ? groups_[static_cast<size_t>(i)].get() : nullptr;
}

void Manager::Update() {
  zlb::configs::read_fields(globals_, globals_fields(debug_, enable_, nat_traversal_, nat_keepalive_, mtu_));
  for (auto& g : groups_) g->Update(arena_);
  // Set up after the globals are read, since the rules depend on the enable and NAT traversal
  // flags.
  SetUpFirewall();
}

void Manager::Finalise() {
  for (auto& g : groups_) g->Finalise();
  globals_.set(zlb::configs::fields_text(globals_fields(debug_, enable_, nat_traversal_, nat_keepalive_, mtu_)));
  // Runs after the records are written, so a tunnel whose interface this unit lacks is dropped for
  // now but keeps its stored valid flag.
  EvaluateValid();
  SetUpFirewall();
}

void Manager::SetUpFirewall() {
  if (enable_) {
    // Old rules are cleared first, so repeated calls do not pile them up and a NAT traversal rule
    // goes away once that is switched off.
    firewall_access_.clear_setup();
    // UDP port 500 carries IKE, protocol 50 is ESP and has no ports, and UDP port 4500 carries
    // both when NAT traversal is on.
    firewall_access_.add_rule(17, 500);
    firewall_access_.add_rule(50, 0);
    if (nat_traversal_) firewall_access_.add_rule(17, 4500);
  }
  // Switching IPsec off leaves the rules in the object and only disables the access as a whole.
  firewall_access_.enabled.store(enable_);
}

IPSecTunnel* Manager::FindTunnel(const std::string& name, int& map_index) {
  map_index = -1;
  if (name.empty()) return nullptr;
  // Groups are searched in order and the first match wins, so a label used by two groups finds the
  // lower one.
  for (auto& g : groups_)
    if (IPSecTunnel* t = g->FindIPSecTunnel(name, map_index)) return t;
  map_index = -1;
  return nullptr;
}

void Manager::EvaluateValid() {
  for (auto& g : groups_) g->EvaluateValid(arena_);
}

int Manager::Errored() {
  // IPsec switched off is no error, while enabled but not started is the worst state at once.
  if (!enable_) return 0;
  if (!started_) return 2;
  int worst = 0;
  for (auto& g : groups_) {
    if (!g->Enabled()) continue;
    // Only the tunnel a group is using counts, so an idle standby raises nothing. Groups reporting
    // 0, 1 and 2 give 2.
    const int e = g->GetActive().Errored();
    if (e > worst) worst = e;
  }
  return worst;
}

}  // namespace zt::qnv::ipsec
