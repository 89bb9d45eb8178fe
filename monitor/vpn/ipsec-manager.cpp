// The IPsec tunnel model and its records.
#include "monitor/vpn/ipsec-manager.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/record-fields.h"
#include "zlb/configs/tokenise.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::ipsec {

namespace {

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

unsigned long unsigned_value(const char* text) { return std::strtoul(text, nullptr, 10); }
int int_value(const char* text) { return static_cast<int>(std::strtoul(text, nullptr, 10)); }
bool flag_value(const char* text) { return std::strtoul(text, nullptr, 10) != 0; }

// Walks a record's items; last is the key that runs to the end (0: none).
template <typename F>
void walk(zlb::configs::element& e, char last, F&& f) {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(e, ';', value, next, last)) f(key, value);
}

std::string dotted(const zlb::tcpip::address& a) { return a.get_address_str(); }

void set_record(zlb::configs::element& e, const std::string& text) { e.set(text.c_str()); }

// One map's seven settings under the letters given (enabled first).
void read_map(TrafficMap& m, char key, const char* value, const char* letters) {
  int field = -1;
  for (int i = 0; i < 7; ++i)
    if (letters[i] == key) field = i;
  switch (field) {
    case 0: m.enabled = flag_value(value); break;
    case 1: m.local_type = int_value(value); break;
    case 2: record::address(value, m.local_address); break;
    case 3: m.local_prefix = std::atoi(value); break;
    case 4: m.remote_type = int_value(value); break;
    case 5: record::address(value, m.remote_address); break;
    case 6: m.remote_prefix = std::atoi(value); break;
    default: break;
  }
}

std::string map_fields(const TrafficMap& m, const char* letters) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%c=%d;%c=%d;%c=%s;%c=%d;%c=%d;%c=%s;%c=%d", letters[0], m.enabled ? 1 : 0,
                letters[1], m.local_type, letters[2], dotted(m.local_address).c_str(), letters[3], m.local_prefix,
                letters[4], m.remote_type, letters[5], dotted(m.remote_address).c_str(), letters[6],
                m.remote_prefix);
  return buf;
}

}  // namespace

bool LabelAllowed(const std::string& text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(text[0])) return false;
  for (char c : text)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.') return false;
  return true;
}

bool XauthUserAllowed(const std::string& text) {
  if (text.size() > XAUTH_TEXT_MAX || !zlb::configs::is_field_text(text)) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
  return true;
}

bool XauthPasswordAllowed(const std::string& text) {
  if (text.size() > XAUTH_TEXT_MAX) return false;
  for (unsigned char c : text)
    if (c < ' ' || c >= 0x7f || c == '"' || c == '\\') return false;
  return true;
}

std::string XauthPasswordWord(const std::string& text) {
  if (text.find_first_of(" '#") == std::string::npos) return text;
  return "\"" + text + "\"";
}

bool AlgorithmAllowed(const std::string& text) {
  if (text.size() > ALGORITHM_TEXT_MAX) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

bool ValidateRedundancyModelMode(int value) { return value >= 0 && value <= 2; }

bool ConvertRedundancyModelMode(int value, RedundancyModelMode& out) {
  if (!ValidateRedundancyModelMode(value)) return false;
  out = static_cast<RedundancyModelMode>(value);
  return true;
}

// ---------------------------------------------------------------- traffic map

void TrafficMap::CloneConfiguration(const TrafficMap& o) {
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
  remote_host.set(host != nullptr ? host : "");
}

void PhysicalLayerConfiguration::UpdateConfigure(int iface, NextHopTypeEnum type, const zlb::tcpip::address& hop) {
  interface_id = iface;
  next_hop_type = type == 0 ? NEXT_HOP_PEER : type;
  next_hop = hop;
}

void PhysicalLayerConfiguration::CloneConfiguration(const PhysicalLayerConfiguration& o) {
  Configure(o.interface_id, o.next_hop_type, o.next_hop, o.remote_host.peek());
}

void PhysicalLayerConfiguration::Invalidate() {
  interface_id = interface::IFACE_NONE;
  remote_host.set("");
}

void PhysicalLayerConfiguration::BackCompat(arena& a) {
  if (interface_id != IFACE_UNSET) return;
  if (a.interfaces.validate_interface(interface::IFACE_WLS))
    interface_id = interface::IFACE_WLS;
  else if (a.interfaces.validate_interface(interface::IFACE_WAN))
    interface_id = interface::IFACE_WAN;
  else
    interface_id = interface::IFACE_LAN;
}

bool PhysicalLayerConfiguration::IsRouteToRemoteUp(arena& a) const {
  if (interface_id == IFACE_UNSET) {
    zt::__zt_assert_failed("ipsec-manager", __LINE__, "IsRouteToRemoteUp");
    return false;
  }
  if (interface_id == interface::IFACE_NONE) return false;
  interface::data* d = a.interfaces.find_interface(static_cast<interface::interfaces>(interface_id));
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
  maps[0].enabled = true;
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
  changed = true;
}

void IPSecTunnel::Label(const char* text) {
  const bool differs = label != text;
  label = text;
  if (iface_ != nullptr) iface_->label = GroupLabel();
  if (differs) group_.GetManager().Restart();
}

std::string IPSecTunnel::GroupLabel() const { return group_.Label() + "_" + label; }

std::string IPSecTunnel::ConnectionName(int i) const {
  if (mode != 0) return i == 0 ? GroupLabel() + "_TM0" : std::string();
  if (i < 0 || i >= TRAFFIC_MAPS || !maps[i].enabled) return std::string();
  return GroupLabel() + "_TM" + std::to_string(i);
}

bool IPSecTunnel::LabelMatches(const std::string& name, int& map_index) const {
  map_index = -1;
  if (!Enabled()) return false;
  if (mode != 0) {
    if (name == ConnectionName(0)) {
      map_index = 0;
      return true;
    }
  } else {
    for (int i = 0; i < TRAFFIC_MAPS; ++i) {
      if (maps[i].enabled && name == ConnectionName(i)) {
        map_index = i;
        return true;
      }
    }
  }
  return name == GroupLabel();
}

void IPSecTunnel::CloneConfiguration(const IPSecTunnel& o, const std::string& new_label) {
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
  local_id.set(o.local_id.peek());
  remote_id.set(o.remote_id.peek());
  psk.set(o.psk.peek());
  xauth_user = o.xauth_user;
  xauth_pass = o.xauth_pass;
  for (int i = 0; i < TRAFFIC_MAPS; ++i) maps[i].CloneConfiguration(o.maps[i]);
  physical.CloneConfiguration(o.physical);
  label = new_label;
  if (iface_ != nullptr) {
    iface_->label = GroupLabel();
    iface_->active = valid;
  }
}

int IPSecTunnel::Errored() const {
  if (!Enabled()) return 0;
  if (connected_since != 0 || startup != STARTUP_INITIATE) return 1;
  return 2;
}

void IPSecTunnel::Update(arena& a) {
  int iface = IFACE_UNSET;
  int hop_type = NEXT_HOP_PEER;
  zlb::tcpip::address hop;
  walk(lcl_, 0, [&](char key, const char* v) {
    switch (key) {
      case 'o': iface = int_value(v); break;
      case 'n': hop_type = int_value(v); break;
      case 's': maps[0].local_type = int_value(v); break;
      case 'p': local_protocol = int_value(v); break;
      case 'r': local_port = int_value(v); break;
      case 'g': record::address(v, hop); break;
      case 'v': record::address(v, maps[0].local_address); break;
      case 'm': maps[0].local_prefix = std::atoi(v); break;
      case 'e': maps[0].enabled = flag_value(v); break;
      default: break;
    }
  });
  physical.UpdateConfigure(iface, static_cast<NextHopTypeEnum>(hop_type), hop);
  walk(rem_, 0, [&](char key, const char* v) {
    switch (key) {
      case 'd': maps[0].remote_type = int_value(v); break;
      case 'p': remote_protocol = int_value(v); break;
      case 'r': remote_port = int_value(v); break;
      case 's': record::address(v, maps[0].remote_address); break;
      case 'm': maps[0].remote_prefix = std::atoi(v); break;
      default: break;
    }
  });
  int old_m = -1;
  bool had_m = false;
  int old_n = 5;
  walk(params_, 0, [&](char key, const char* v) {
    switch (key) {
      case 'v': valid = flag_value(v); break;
      case 'e': enabled = flag_value(v); break;
      case 'u': p1_auth_mode = int_value(v); break;
      case 'w': p2_auth_mode = int_value(v); break;
      case 's': startup = int_value(v); break;
      case 'a': aggr_mode = flag_value(v); break;
      case 'p': pfs = flag_value(v); break;
      case 'i': ike_lifetime = int_value(v); break;
      case 'k': key_lifetime = int_value(v); break;
      case 'l': dpd_enabled = flag_value(v); break;
      case 'q': clear_route = flag_value(v); break;
      case 'd': dpd_delay = static_cast<int>(std::strtol(v, nullptr, 10)); break;
      case 't': dpd_timeout = static_cast<int>(std::strtol(v, nullptr, 10)); break;
      case 'b': ike_encrypt = v; break;
      case 'c': ike_hash = v; break;
      case 'f': ike_group = v; break;
      case 'g': esp_encrypt = v; break;
      case 'h': esp_hash = v; break;
      case 'j': pfs_group = v; break;
      case 'm':
        had_m = true;
        old_m = int_value(v);
        break;
      case 'n': {
        int n = int_value(v);
        if (n >= 0 && n <= 4) old_n = n;
        break;
      }
      default: break;
    }
  });
  // The older connection-maintenance keys.
  if (had_m) old_n = startup == STARTUP_INITIATE ? (old_m != 0 ? 4 : 3) : (old_m != 0 ? 2 : 1);
  switch (old_n) {
    case 0:
      dpd_enabled = false;
      clear_route = false;
      break;
    case 1: clear_route = false; break;
    case 2: clear_route = true; break;
    case 3:
    case 4:
      startup = STARTUP_INITIATE;
      clear_route = false;
      break;
    default: break;
  }
  walk(params2_, 0, [&](char key, const char* v) {
    switch (key) {
      case 'l': label = v; break;
      case 'r': init_rekey = flag_value(v); break;
      case 'm': rekey_margin = int_value(v); break;
      case 'f': rekey_fuzz = int_value(v); break;
      case 'o': mode = int_value(v); break;
      case 'c': cert = v; break;
      case 'a': common_cert = flag_value(v); break;
      default: break;
    }
  });
  walk(xauth_, 'p', [&](char key, const char* v) {
    if (key == 'u') xauth_user = v;
    if (key == 'p') xauth_pass = v;
  });
  walk(trafmap_, 0, [&](char key, const char* v) {
    if (key >= 'a' && key <= 'g') read_map(maps[1], key, v, "abcdefg");
    if (key >= 'l' && key <= 'r') read_map(maps[2], key, v, "lmnopqr");
  });
  for (int i = 0; i < TRAFFIC_MAPS; ++i)
    walk(*map_elements_[i], 0, [&](char key, const char* v) { read_map(maps[i], key, v, "abcdefg"); });
  if (dpd_delay < 0) dpd_delay = 0;
  if (dpd_timeout < 0) dpd_timeout = 0;
  if (dpd_delay == 0 && dpd_timeout == 0) dpd_enabled = false;
  if (iface_ != nullptr) {
    iface_->label = GroupLabel();
    iface_->active = valid;
  }
  if (physical.remote_host.peek()[0] != '\0') valid = true;
  physical.BackCompat(a);
  changed = true;
}

std::string IPSecTunnel::ParamsRecord() const {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "v=%d;e=%d;u=%d;w=%d;s=%d;a=%d;p=%d;i=%d;k=%d;l=%d;q=%d;d=%d;t=%d;b=%s;c=%s;f=%s;g=%s;h=%s;j=%s",
                valid ? 1 : 0, enabled ? 1 : 0, p1_auth_mode, p2_auth_mode, startup, aggr_mode ? 1 : 0, pfs ? 1 : 0,
                ike_lifetime, key_lifetime, dpd_enabled ? 1 : 0, clear_route ? 1 : 0, dpd_delay, dpd_timeout,
                ike_encrypt.c_str(), ike_hash.c_str(), ike_group.c_str(), esp_encrypt.c_str(), esp_hash.c_str(),
                pfs_group.c_str());
  return buf;
}

std::string IPSecTunnel::Params2Record() const {
  char buf[512];
  std::snprintf(buf, sizeof buf, "l=%s;r=%d;m=%d;f=%d;o=%d;c=%s;a=%d", label.c_str(), init_rekey ? 1 : 0,
                rekey_margin, rekey_fuzz, mode, cert.c_str(), common_cert ? 1 : 0);
  return buf;
}

std::string IPSecTunnel::XauthRecord() const { return "u=" + xauth_user + ";p=" + xauth_pass; }

bool IPSecTunnel::RecordsFit() const {
  const auto max = static_cast<std::size_t>(zlb::configs::element::max_value);
  return ParamsRecord().size() <= max && Params2Record().size() <= max && XauthRecord().size() <= max;
}

void IPSecTunnel::Finalise() {
  char buf[256];
  std::snprintf(buf, sizeof buf, "o=%d;n=%d;s=%d;p=%d;r=%d;g=%s;v=%s;m=%d;e=%d", physical.interface_id,
                static_cast<int>(physical.next_hop_type), maps[0].local_type, local_protocol, local_port,
                dotted(physical.next_hop).c_str(), dotted(maps[0].local_address).c_str(), maps[0].local_prefix,
                maps[0].enabled ? 1 : 0);
  set_record(lcl_, buf);
  std::snprintf(buf, sizeof buf, "d=%d;p=%d;r=%d;s=%s;m=%d", maps[0].remote_type, remote_protocol, remote_port,
                dotted(maps[0].remote_address).c_str(), maps[0].remote_prefix);
  set_record(rem_, buf);
  set_record(params_, ParamsRecord());
  set_record(params2_, Params2Record());
  set_record(xauth_, XauthRecord());
  set_record(trafmap_, map_fields(maps[1], "abcdefg") + ";" + map_fields(maps[2], "lmnopqr"));
  for (int i = 0; i < TRAFFIC_MAPS; ++i) set_record(*map_elements_[i], map_fields(maps[i], "abcdefg"));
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
  primary.changed = true;
  secondary.changed = true;
}

void TunnelGroup::Label(const char* text) {
  const bool differs = label != text;
  label = text;
  for (IPSecTunnel* t : {&primary, &secondary})
    if (t->Interface() != nullptr) t->Interface()->label = t->GroupLabel();
  if (differs) manager_.Restart();
}

void TunnelGroup::Configure(const std::string& text, RedundancyModelMode mode, unsigned long reconnect,
                            unsigned long exclusive, unsigned long hold) {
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
  for (IPSecTunnel* t : {&primary, &secondary})
    if (t->valid && !a.interfaces.validate_interface(static_cast<interface::interfaces>(t->physical.interface_id)))
      t->valid = false;
}

void TunnelGroup::Update(arena& a) {
  bool had_label = false;
  int op = -1;
  unsigned long poll = 0, retry = 0, fails = 0, establish = 0;
  walk(selector_, 'l', [&](char key, const char* v) {
    switch (key) {
      case 'p': {
        RedundancyModelMode m;
        if (ConvertRedundancyModelMode(int_value(v), m)) redundancy_mode = m;
        break;
      }
      case 'r': reconnect_timeout = int_value(v); break;
      case 'e': primary_exclusive_timeout = int_value(v); break;
      case 'h': secondary_hold_timeout = int_value(v); break;
      case 'O': op = int_value(v); break;
      case 'P': poll = unsigned_value(v); break;
      case 'R': retry = unsigned_value(v); break;
      case 'F': fails = unsigned_value(v); break;
      case 'E': establish = unsigned_value(v); break;
      case 'l':
        had_label = true;
        label = v;
        break;
      default: break;
    }
  });
  primary.Update(a);
  secondary.Update(a);
  if (!had_label) {
    // An older record: the group takes the primary's label, and a second
    // physical layer of the old form becomes a secondary tunnel.
    Label(primary.label.c_str());
    if (legacy_physical_.peek()[0] != '\0') {
      zlb::tcpip::address hop;
      int type = NEXT_HOP_PEER;
      int iface = interface::IFACE_NONE;
      walk(legacy_physical_, 0, [&](char key, const char* v) {
        if (key == 'n') record::address(v, hop);
        if (key == 't') type = int_value(v);
        if (key == 'i') iface = int_value(v);
      });
      if (iface != interface::IFACE_NONE) {
        const std::string host = secondary.physical.RemoteHost();
        secondary.CloneConfiguration(primary, primary.label + "2");
        secondary.physical.Configure(iface, static_cast<NextHopTypeEnum>(type), hop, host.c_str());
      }
    }
  }
  ConnectionTester::Operation operation;
  if (ConnectionTester::ConvertOperation(op, operation))
    tester.Configure(operation, static_cast<unsigned>(poll), static_cast<unsigned>(retry),
                     static_cast<unsigned>(fails), static_cast<unsigned>(poll),
                     op == 0 ? 0 : static_cast<unsigned>(establish));
  tester.ClearStats();
  tester.Update();
}

void TunnelGroup::Finalise() {
  primary.Finalise();
  secondary.Finalise();
  char buf[256];
  std::snprintf(buf, sizeof buf, "p=%d;r=%d;e=%d;h=%d;O=%d;P=%u;R=%u;F=%u;E=%u;l=%s",
                static_cast<int>(redundancy_mode), reconnect_timeout, primary_exclusive_timeout,
                secondary_hold_timeout, static_cast<int>(tester.GetOperation()), tester.PollPeriod(),
                tester.RetryPeriod(), tester.Retries(), tester.EstablishmentCount(), label.c_str());
  set_record(selector_, buf);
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
  a.firewall.register_service_access(&firewall_access_);
  aggregate_.label = "Any IPsec";
  aggregate_.device_pattern = "ipsec+";
  aggregate_.first_id = interface::IFACE_IPSEC;
  for (int g = 0; g < GROUPS; ++g) groups_.push_back(std::make_unique<TunnelGroup>(a, *this, aggregate_, g));
}

Manager::~Manager() = default;

TunnelGroup* Manager::GetTunnelGroup(int i) {
  return i >= 0 && i < GROUPS ? groups_[static_cast<size_t>(i)].get() : nullptr;
}

void Manager::Update() {
  walk(globals_, 0, [&](char key, const char* v) {
    switch (key) {
      case 'd': debug_ = flag_value(v); break;
      case 'e': enable_ = flag_value(v); break;
      case 't': nat_traversal_ = flag_value(v); break;
      case 'k': nat_keepalive_ = int_value(v); break;
      case 'm': mtu_ = int_value(v); break;
      default: break;
    }
  });
  for (auto& g : groups_) g->Update(arena_);
  SetUpFirewall();
}

void Manager::Finalise() {
  for (auto& g : groups_) g->Finalise();
  char buf[96];
  std::snprintf(buf, sizeof buf, "d=%d;e=%d;t=%d;k=%d;m=%d", debug_ ? 1 : 0, enable_ ? 1 : 0, nat_traversal_ ? 1 : 0,
                nat_keepalive_, mtu_);
  globals_.set(buf);
  EvaluateValid();
  SetUpFirewall();
}

void Manager::SetUpFirewall() {
  if (enable_) {
    firewall_access_.clear_setup();
    firewall_access_.add_rule(17, 500);
    firewall_access_.add_rule(50, 0);
    if (nat_traversal_) firewall_access_.add_rule(17, 4500);
  }
  firewall_access_.enabled.store(enable_);
}

IPSecTunnel* Manager::FindTunnel(const std::string& name, int& map_index) {
  map_index = -1;
  if (name.empty()) return nullptr;
  for (auto& g : groups_)
    if (IPSecTunnel* t = g->FindIPSecTunnel(name, map_index)) return t;
  map_index = -1;
  return nullptr;
}

void Manager::EvaluateValid() {
  for (auto& g : groups_) g->EvaluateValid(arena_);
}

int Manager::Errored() {
  if (!enable_) return 0;
  if (!started_) return 2;
  int worst = 0;
  for (auto& g : groups_) {
    if (!g->Enabled()) continue;
    const int e = g->GetActive().Errored();
    if (e > worst) worst = e;
  }
  return worst;
}

}  // namespace zt::qnv::ipsec
