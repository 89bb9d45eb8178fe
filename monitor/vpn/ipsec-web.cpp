// The "ipsec" area: the manager's settings, the four tunnel groups and their
// tunnels, and the tunnel wizard's form checks ("validate"). Every word a key
// needs is counted before it is read. Handlers hold the manager's mutex, the
// one the supervision pass holds, so a page never changes a text the pass
// is reading. Texts that reach the daemon's files or its tool's command
// lines are refused ("-100") when they could change their structure; stored
// keys and passwords are never answered.
#include "monitor/vpn/ipsec-web.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "monitor/vpn/ipsec-manager.h"
#include "monitor/web/firewall-match-handlers.h"
#include "zlb/os/time.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::ipsec {

namespace {

constexpr char const* GET_NAME = "ipsec WebGetHandler";
constexpr char const* SET_NAME = "ipsec WebSetHandler";
constexpr int NO_SUCH_GROUP = -999;
constexpr int BAD_MAINTENANCE = -555;

// The numbers the IKE daemon takes (MTUS, LIFETIME_MINUTES); a page value
// outside them, or one that is no number, answers "-100" and the setting
// stays. An empty "mtu" is 0.

using zt::qnv::web::is;
using zt::qnv::web::number;
int int_number(char const* text) { return static_cast<int>(number(text)); }

void text(zlb::web::request& r, const std::string& s) { r.set_result(s, true); }
void code(zlb::web::request& r, char const* c) { r.set_result(c, false); }

// The tunnel's keys that stand for one member each, read and set alike.
struct flag_key {
  char const* name;
  bool IPSecTunnel::*field;
};
constexpr flag_key FLAG_KEYS[] = {
    {"valid", &IPSecTunnel::valid},             {"aggr-mode", &IPSecTunnel::aggr_mode},
    {"init-rekey", &IPSecTunnel::init_rekey},   {"dpd-enabled", &IPSecTunnel::dpd_enabled},
    {"clear-route", &IPSecTunnel::clear_route}, {"pfs", &IPSecTunnel::pfs},
    {"common-cert", &IPSecTunnel::common_cert},
};

// A number with a range takes only a value in it.
struct number_key {
  char const* name;
  int IPSecTunnel::*field;
  const zlb::configs::field_range* range = nullptr;
};
constexpr number_key NUMBER_KEYS[] = {
    {"mode", &IPSecTunnel::mode},
    {"local-protocol", &IPSecTunnel::local_protocol},
    {"local-port", &IPSecTunnel::local_port},
    {"remote-protocol", &IPSecTunnel::remote_protocol},
    {"remote-port", &IPSecTunnel::remote_port},
    {"startup", &IPSecTunnel::startup},
    {"p1-auth-mode", &IPSecTunnel::p1_auth_mode},
    {"p2-auth-mode", &IPSecTunnel::p2_auth_mode},
    {"rekey-margin", &IPSecTunnel::rekey_margin},
    {"rekey-fuzz", &IPSecTunnel::rekey_fuzz},
    {"ike-lt", &IPSecTunnel::ike_lifetime, &LIFETIME_MINUTES},
    {"key-lt", &IPSecTunnel::key_lifetime, &LIFETIME_MINUTES},
    {"dpd-delay", &IPSecTunnel::dpd_delay},
    {"dpd-timeout", &IPSecTunnel::dpd_timeout},
};

// Setting "xauth-user" follows the XAUTH rule, the others the one of texts
// that share a record with the numbers.
struct text_key {
  char const* name;
  std::string IPSecTunnel::*field;
};
constexpr text_key TEXT_KEYS[] = {
    {"xauth-user", &IPSecTunnel::xauth_user},   {"cert", &IPSecTunnel::cert},
    {"ike-encrypt", &IPSecTunnel::ike_encrypt}, {"ike-hash", &IPSecTunnel::ike_hash},
    {"ike-group", &IPSecTunnel::ike_group},     {"esp-encrypt", &IPSecTunnel::esp_encrypt},
    {"esp-hash", &IPSecTunnel::esp_hash},       {"pfs-group", &IPSecTunnel::pfs_group},
};

// A group index in 0..3, or -1.
int group_index(char const* word) {
  char* end = nullptr;
  const long i = std::strtol(word, &end, 10);
  if (end == word || *end != '\0' || i < 0 || i >= GROUPS) return -1;
  return static_cast<int>(i);
}

// "active" or a number (a text that is no number reads as 0); null for any
// other number.
IPSecTunnel* tunnel_of(TunnelGroup& g, char const* word) {
  if (is(word, "active")) return &g.GetActive();
  return g.GetIPSecTunnel(static_cast<int>(std::strtoul(word, nullptr, 10)));
}

// A dotted address with an optional prefix, never through the name service;
// false, both unchanged, for a text that is none.
bool parse_address(char const* value, zlb::tcpip::address& address, int& prefix) {
  std::vector<char> copy(value, value + std::strlen(value) + 1);
  int parsed_prefix = -1;
  zlb::tcpip::address parsed;
  if (!zt::qnv::web::parse_ip_mask(copy.data(), parsed, parsed_prefix)) return false;
  address = parsed;
  prefix = parsed_prefix;
  return true;
}

std::string map_address(const zlb::tcpip::address& address, int prefix) {
  if (prefix >= 0) return address.get_address_str() + "/" + std::to_string(prefix);
  if (address.is_valid_and_nonzero()) return address.get_address_str();
  return std::string();
}

std::string duration(unsigned long seconds) {
  char buf[48];
  convert_time_to_str(seconds, buf, sizeof buf);
  return buf;
}

bool holds(const std::string& value, char c) { return value.find(c) != std::string::npos; }

// A value cut by the filter, as the stored text.
std::string filtered(char const* value, int max, zt::qnv::web::filter_types filter) {
  std::vector<char> copy(value, value + std::strlen(value) + 1);
  return zt::qnv::web::trim_and_filter(copy.data(), max, filter);
}

// ---------------------------------------------------------------- form checks

int validate(zlb::web::request& r, int argc, const char** argv, arena& a) {
  auto var = [&](const std::string& name) { return std::string(r.get_var(name.c_str(), "")); };
  auto blank = [](const std::string& s) { return *zt::qnv::web::chew_whitespace(s.c_str()) == '\0'; };
  auto num = [&](const std::string& name) { return number(var(name).c_str()); };
  auto address_ok = [](const std::string& s, bool with_prefix) {
    zlb::tcpip::address address;
    int prefix = -1;
    parse_address(s.c_str(), address, prefix);
    return address.is_valid_and_nonzero() && (!with_prefix || prefix >= 0);
  };
  const unsigned long step = number(argv[2]);
  char const* extra = zt::qnv::web::argument(argc, argv, 3);
  if (step == 1) {
    const std::string label = zt::qnv::web::chew_whitespace(var("tnlbl").c_str());
    if (label.empty()) return 1;
    if (!LabelAllowed(label, label.size())) return 2;
    if (num("tnlclnh") == 2 && !address_ok(var("tnlclnha"), false)) return 3;
    if (num("tnsu") != 0 && var("tnremhs").empty()) return 4;
    return 0;
  }
  if (step == 2) {
    const unsigned long mode = num("tnam");
    if (mode == 0) {
      const bool fresh = var("tnpskn") == "1";
      if (fresh && blank(var("tnpsk"))) return 1;
      if (var("tnpsko") != "1" && !fresh) return 1;
    } else if (mode == 2) {
      bool any = false;
      for (int i = 0; i < 4 && !any; ++i) any = a.certificates.Certificate(i) != nullptr;
      if (!any) return 2;
    }
    if (blank(var("tnilt"))) return 3;
    return 0;
  }
  if (step == 3) {
    if (extra == nullptr) return blank(var("tnklt")) ? 1 : 0;
    if (is(extra, "maps")) {
      // Any of the ten maps.
      for (int i = 0; i < TRAFFIC_MAPS; ++i)
        if (num("tnmapen" + std::to_string(i)) == 1) return 0;
      return 1;
    }
    const std::string n = std::to_string(number(extra));
    if (num("tnmapen" + n) != 1) return 0;
    const unsigned long local = num("tnmaplt" + n);
    if (local == 2 && !address_ok(var("tnmapla" + n), false)) return 1;
    if (local == 3 && !address_ok(var("tnmapla" + n), true)) return 2;
    if (num("tnmaprt" + n) == 2 && !address_ok(var("tnmapra" + n), true)) return 3;
    return 0;
  }
  return 0;
}

// ---------------------------------------------------------------- group keys

void group_get(zlb::web::request& r, TunnelGroup& g, int argc, const char** argv) {
  char const* key = argv[3];
  IPSecTunnel& active = g.GetActive();
  const unsigned long now = zlb::os::uptime();
  if (is(key, "label")) return text(r, g.Label());
  if (is(key, "uptime")) return text(r, active.Connected() ? duration(now - active.connected_since) : "");
  if (is(key, "key-period")) return text(r, active.Connected() ? duration(now - active.key_time) : "");
  if (is(key, "ip-list")) {
    std::string list = "0.0.0.0";
    if (active.Connected()) active.GetAllIPAddresses(list);
    return text(r, list);
  }
  if (is(key, "status")) return text(r, g.StatusStr(false));
  if (is(key, "valid-count")) return r.set_result((g.primary.valid ? 1 : 0) + (g.secondary.valid ? 1 : 0));
  if (is(key, "next-free")) {
    if (!g.primary.valid) return r.set_result(0);
    return r.set_result(g.secondary.valid ? -1 : 1);
  }
  if (is(key, "connection-maintenance")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, GET_NAME, 5)) return;
    char const* sub = argv[4];
    auto& t = g.tester;
    ConnectionTester::PollerIf* poller = t.GetPoller(0);
    if (is(sub, "polling-mode")) return r.set_result(static_cast<int>(t.GetOperation()));
    if (is(sub, "poll-period")) return r.set_result(t.PollPeriod());
    if (is(sub, "retry-period")) return r.set_result(t.RetryPeriod());
    if (is(sub, "failed-establishment-polls")) return r.set_result(t.EstablishmentCount());
    if (is(sub, "failed-polls")) return r.set_result(t.Retries());
    if (is(sub, "poll-type")) return r.set_result(poller != nullptr ? static_cast<int>(poller->GetProtocol()) : 0);
    if (is(sub, "poll-address")) return text(r, poller != nullptr ? poller->RemoteAddress() : std::string());
    if (is(sub, "enabled")) return r.set_result(t.PollStatus() != 0 ? 1 : 0);
    if (is(sub, "data-outstanding")) return r.set_result(t.DataOutstanding() ? 1 : 0);
    if (is(sub, "timeout-count"))
      return text(r, t.Stats().ReportStr(ConnectionTester::STAT_POLL_TIMEOUTS, false));
    return code(r, "-133");
  }
  if (is(key, "redundancy-model")) return r.set_result(static_cast<int>(g.redundancy_mode));
  if (is(key, "primary-exclusive-timeout-seconds")) return r.set_result(g.primary_exclusive_timeout);
  if (is(key, "secondary-hold-timeout-minutes")) return r.set_result(g.secondary_hold_timeout);
  if (is(key, "reconnect-timeout-seconds")) return r.set_result(g.reconnect_timeout);
  if (is(key, "valid")) return r.set_result(g.Valid() ? 1 : 0);
  if (is(key, "enabled")) return r.set_result(g.Valid() && g.Enabled() ? 1 : 0);
  r.set_result(-100);
}

// argv starts at the group key; returns what the area handler returns.
int group_set(zlb::web::request& r, TunnelGroup& g, int argc, const char** argv) {
  char const* key = argv[0];
  if (is(key, "configure")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 6)) return 1;
    const std::string label = argv[1];
    if (!LabelAllowed(label, GROUP_LABEL_MAX)) {
      code(r, "-100");
      return 1;
    }
    unsigned long mode = number(argv[2]);
    if (mode > 2) mode = 2;
    g.Configure(label, static_cast<RedundancyModelMode>(mode), number(argv[3]), number(argv[4]), number(argv[5]));
  } else if (is(key, "delete")) {
    for (IPSecTunnel* t : {&g.primary, &g.secondary}) {
      if (!t->valid) continue;
      t->physical.Invalidate();
      t->valid = false;
    }
  } else if (is(key, "restart")) {
    g.RequestRestart();
  } else if (is(key, "enabled")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 2)) return 1;
    g.Enable(number(argv[1]) != 0);
  } else if (is(key, "connection-maintenance")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 2)) return 1;
    if (!is(argv[1], "configure")) {
      code(r, "-130");
      return 1;
    }
    if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 9)) return 1;
    ConnectionTester::Operation op;
    ConnectionTester::Protocol proto;
    const bool op_ok = ConnectionTester::ConvertOperation(static_cast<int>(std::strtol(argv[2], nullptr, 10)), op);
    const bool proto_ok =
        ConnectionTester::ConvertProtocol(static_cast<int>(std::strtol(argv[7], nullptr, 10)), proto);
    // The poll's remote end is an item of the tester's record and reaches
    // its sockets and log: an address or a host name, nothing else.
    const bool address_ok = *argv[8] == '\0' || zt::qnv::web::valid_poll_address(argv[8]);
    if (!op_ok || !proto_ok || !address_ok) {
      r.set_result(BAD_MAINTENANCE);
      return 0;
    }
    const auto poll = static_cast<unsigned>(number(argv[3]));
    g.tester.Configure(op, poll, static_cast<unsigned>(number(argv[4])), static_cast<unsigned>(number(argv[6])), poll,
                       op != ConnectionTester::OPERATION_DISABLED ? static_cast<unsigned>(number(argv[5])) : 0);
    g.tester.SetPoller(0, proto, argv[8]);
    g.tester.ClearStats();
  } else {
    code(r, "-100");
    return 1;
  }
  r.set_result(0);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------- tunnel keys

void IPSecTunnel::WebGetIPSecTunnel(zlb::web::request& r, IPSecTunnel* t, int argc, const char** argv) {
  char const* key = argv[0];
  if (is(key, "label")) return text(r, t->label);
  if (is(key, "group-label")) return text(r, t->GroupLabel());
  if (is(key, "local-id")) return text(r, t->local_id.peek());
  if (is(key, "remote-id")) return text(r, t->remote_id.peek());
  // The stored key and password stay on the unit.
  if (is(key, "psk") || is(key, "xauth-pass")) return code(r, "");
  if (is(key, "enabled")) return r.set_result(t->Enabled() ? 1 : 0);
  for (const auto& f : TEXT_KEYS)
    if (is(key, f.name)) return text(r, t->*f.field);
  for (const auto& f : FLAG_KEYS)
    if (is(key, f.name)) return r.set_result(t->*f.field ? 1 : 0);
  for (const auto& f : NUMBER_KEYS)
    if (is(key, f.name)) return r.set_result(t->*f.field);
  if (is(key, "physical-layer")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, GET_NAME, 2)) return;
    char const* sub = argv[1];
    if (is(sub, "nexthop-addr")) return text(r, t->physical.next_hop.get_address_str());
    if (is(sub, "remote-host")) return text(r, t->physical.RemoteHost());
    if (is(sub, "local-iface")) return r.set_result(t->physical.interface_id);
    return r.set_result(-100);
  }
  if (is(key, "map")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, GET_NAME, 3)) return;
    const unsigned long i = number(argv[2]);
    if (i >= static_cast<unsigned long>(TRAFFIC_MAPS)) return code(r, "-10");
    const TrafficMap& m = t->maps[i];
    char const* sub = argv[1];
    if (is(sub, "enabled")) return r.set_result(m.enabled ? 1 : 0);
    if (is(sub, "local-type")) return r.set_result(m.local_type);
    if (is(sub, "remote-type")) return r.set_result(m.remote_type);
    if (is(sub, "local-addr")) return text(r, map_address(m.local_address, m.local_prefix));
    if (is(sub, "remote-addr")) return text(r, map_address(m.remote_address, m.remote_prefix));
    return code(r, "-20");
  }
  code(r, "-100");
}

namespace {

// "map": one of a tunnel's traffic maps, a field at a time.
void set_traffic_map(zlb::web::request& r, int argc, const char** argv, IPSecTunnel* t) {
  if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  const unsigned long i = number(argv[2]);
  if (i >= static_cast<unsigned long>(TRAFFIC_MAPS)) return code(r, "-10");
  TrafficMap& m = t->maps[i];
  char const* sub = argv[1];
  char const* value = argv[3];
  // An address that does not parse is refused; the map keeps its own.
  auto set_address = [&](zlb::tcpip::address& address, int& prefix) {
    if (*value == '\0') {
      prefix = -1;
      address.invalidate();
      return true;
    }
    return parse_address(value, address, prefix);
  };
  if (is(sub, "enabled")) m.enabled = number(value) != 0;
  else if (is(sub, "local-type")) m.local_type = int_number(value);
  else if (is(sub, "remote-type")) m.remote_type = int_number(value);
  else if (is(sub, "local-addr")) {
    if (!set_address(m.local_address, m.local_prefix)) return code(r, "-100");
  } else if (is(sub, "remote-addr")) {
    if (!set_address(m.remote_address, m.remote_prefix)) return code(r, "-100");
  } else return code(r, "-20");
  return r.set_result(0);
}

// "physical-layer": the interface the tunnel runs over, its next hop on the
// LAN and the remote host.
void set_physical_layer(zlb::web::request& r, int argc, const char** argv, IPSecTunnel* t) {
  if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  const std::string host = argv[3];
  // The remote host is a word of the daemon's file: a name or an address.
  if (has_control_characters(host) || host.find_first_of(" \t\"'") != std::string::npos) return code(r, "-100");
  const int iface = int_number(argv[1]);
  zlb::tcpip::address hop = t->physical.next_hop;
  NextHopTypeEnum type = NEXT_HOP_PEER;
  if (iface == interface::IFACE_LAN) {
    int prefix = -1;
    if (*argv[2] == '\0')
      hop.invalidate();
    else if (!parse_address(argv[2], hop, prefix))
      return code(r, "-100");
    type = NEXT_HOP_ADDRESS;
  }
  t->physical.Configure(iface, type, hop, host.c_str());
  return r.set_result(0);
}

}  // namespace

void IPSecTunnel::WebSetIPSecTunnel(zlb::web::request& r, int argc, const char** argv, arena& a, IPSecTunnel* t) {
  (void)a;
  char const* key = argv[0];
  if (is(key, "delete")) {
    t->physical.Invalidate();
    t->valid = false;
    return r.set_result(0);
  }
  if (is(key, "validate")) {
    t->Validate();
    return r.set_result(0);
  }
  if (is(key, "restart")) {
    t->changed = true;
    return r.set_result(0);
  }
  if (is(key, "map")) return set_traffic_map(r, argc, argv, t);
  if (is(key, "physical-layer")) return set_physical_layer(r, argc, argv, t);
  if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 2)) return;
  char const* value = argv[1];
  const std::string raw = value;
  // Control characters could add a line to the daemon's files.
  const bool control = has_control_characters(raw);
  if (is(key, "label")) {
    if (control) return code(r, "-100");
    const std::string label = filtered(value, static_cast<int>(TUNNEL_LABEL_MAX), zt::qnv::web::filter_text);
    if (!LabelAllowed(label, TUNNEL_LABEL_MAX)) return code(r, "-100");
    t->Label(label.c_str());
    return r.set_result(0);
  }
  if (is(key, "local-id") || is(key, "remote-id")) {
    // The ids stand in double quotes in the daemon's files.
    if (control || holds(raw, '"')) return code(r, "-100");
    (is(key, "local-id") ? t->local_id : t->remote_id).set(filtered(value, 140, zt::qnv::web::filter_none).c_str());
    return r.set_result(0);
  }
  if (is(key, "psk")) {
    // The key stands in single quotes in the secrets file.
    if (control || holds(raw, '\'')) return code(r, "-100");
    if (!raw.empty()) t->psk.set(filtered(value, 96, zt::qnv::web::filter_none).c_str());
    return r.set_result(0);
  }
  if (is(key, "xauth-user") || is(key, "xauth-pass")) {
    const bool user = is(key, "xauth-user");
    // An unquoted word of the daemon's file (a blank there makes the daemon
    // refuse the whole file) and an item of its record; the password is
    // written quoted where it needs to be and runs to its record's end.
    // Neither is cut: a longer text is refused.
    if (!XAUTH_LENGTHS.holds(static_cast<long>(raw.size())) ||
        !(user ? XauthUserAllowed(raw) : XauthPasswordAllowed(raw)))
      return code(r, "-100");
    if (user)
      t->xauth_user = raw;
    else if (!raw.empty())
      t->xauth_pass = raw;
    return r.set_result(0);
  }
  // "xauth-user" was set above.
  for (const auto& f : TEXT_KEYS) {
    if (!is(key, f.name)) continue;
    // ';' separates the records that store these texts; the algorithms are
    // words of the daemon's "ike=" and "esp=" lines.
    const bool algorithm = f.field != &IPSecTunnel::cert;
    if (control || holds(raw, ';') || (algorithm && !AlgorithmAllowed(raw))) return code(r, "-100");
    const std::string before = t->*f.field;
    t->*f.field = raw;
    // The six algorithms share one record with the numbers: a text that
    // would cut the record's later items is refused.
    if (!t->RecordsFit()) {
      t->*f.field = before;
      return code(r, "-100");
    }
    return r.set_result(0);
  }
  for (const auto& f : FLAG_KEYS) {
    if (!is(key, f.name)) continue;
    t->*f.field = number(value) != 0;
    return r.set_result(0);
  }
  if (is(key, "enabled")) {
    t->Enable(number(value) != 0);
    return r.set_result(0);
  }
  for (const auto& f : NUMBER_KEYS) {
    if (!is(key, f.name)) continue;
    int n = int_number(value);
    if (f.range != nullptr && !zt::qnv::web::number_in_range(value, f.range->min, f.range->max, n))
      return code(r, "-100");
    const int before = t->*f.field;
    t->*f.field = n;
    if (!t->RecordsFit()) {
      t->*f.field = before;
      return code(r, "-100");
    }
    return r.set_result(0);
  }
  code(r, "-100");
}

// ---------------------------------------------------------------- area handlers

int WebGetHandler(zlb::web::request& r, int argc, const char** argv, arena& a) {
  if (a.ipsec == nullptr) {
    code(r, "-1");
    return 1;
  }
  if (!zt::qnv::web::check_argc_min(r, argc, argv, GET_NAME, 2)) return 1;
  Manager& m = *a.ipsec;
  zlb::os::mutex_guard guard(m.get_lock());
  char const* key = argv[1];
  int valid = 0;
  int enabled = 0;
  int next_free = -1;
  for (int i = 0; i < GROUPS; ++i) {
    TunnelGroup& g = *m.GetTunnelGroup(i);
    if (g.Valid())
      ++valid;
    else if (next_free < 0)
      next_free = i;
    if (g.Enabled()) ++enabled;
  }
  if (is(key, "raw-status")) {
    std::string s;
    m.GetRawStatusString(s);
    text(r, s);
  } else if (is(key, "max")) {
    r.set_result(GROUPS);
  } else if (is(key, "number-valid")) {
    r.set_result(valid);
  } else if (is(key, "enabled-count")) {
    r.set_result(m.IPSecEnable() ? enabled : 0);
  } else if (is(key, "space")) {
    r.set_result(GROUPS - valid);
  } else if (is(key, "next-free")) {
    r.set_result(next_free);
  } else if (is(key, "max-map")) {
    r.set_result(TRAFFIC_MAPS);
  } else if (is(key, "group")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, GET_NAME, 4)) return 1;
    const int g = group_index(argv[2]);
    if (g < 0)
      r.set_result(NO_SUCH_GROUP);
    else
      group_get(r, *m.GetTunnelGroup(g), argc, argv);
  } else if (is(key, "tunnel")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, GET_NAME, 5)) return 1;
    const int g = group_index(argv[2]);
    IPSecTunnel* t = g < 0 ? nullptr : tunnel_of(*m.GetTunnelGroup(g), argv[3]);
    if (t == nullptr)
      code(r, "-4");
    else
      IPSecTunnel::WebGetIPSecTunnel(r, t, argc - 4, argv + 4);
  } else if (is(key, "enabled")) {
    r.set_result(m.IPSecEnable() ? 1 : 0);
  } else if (is(key, "nat-t")) {
    r.set_result(m.NatTraversalEnable() ? 1 : 0);
  } else if (is(key, "nat-ka")) {
    r.set_result(m.NatKeepaliveSeconds());
  } else if (is(key, "mtu")) {
    if (m.MTU() == 0)
      code(r, "");
    else
      r.set_result(m.MTU());
  } else if (is(key, "errored")) {
    r.set_result(m.Errored());
  } else if (is(key, "debug")) {
    r.set_result(m.Debug() ? 1 : 0);
  } else {
    code(r, "-111");
  }
  return 1;
}

int WebSetHandler(zlb::web::request& r, int argc, const char** argv, arena& a) {
  if (a.ipsec == nullptr) {
    code(r, "-1");
    return 1;
  }
  if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 2)) return 1;
  Manager& m = *a.ipsec;
  zlb::os::mutex_guard guard(m.get_lock());
  char const* key = argv[1];
  if (is(key, "restart")) {
    m.Restart();
    r.set_result(0);
    return 1;
  }
  if (is(key, "validate")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 3)) return 1;
    r.set_result(validate(r, argc, argv, a));
    return 1;
  }
  if (is(key, "group")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 4)) return 1;
    const int g = group_index(argv[2]);
    if (g < 0) {
      r.set_result(NO_SUCH_GROUP);
      return 1;
    }
    return group_set(r, *m.GetTunnelGroup(g), argc - 3, argv + 3);
  }
  if (is(key, "tunnel")) {
    if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 5)) return 1;
    const int g = group_index(argv[2]);
    IPSecTunnel* t = g < 0 ? nullptr : tunnel_of(*m.GetTunnelGroup(g), argv[3]);
    if (t == nullptr)
      code(r, "-4");
    else
      IPSecTunnel::WebSetIPSecTunnel(r, argc - 4, argv + 4, a, t);
    return 1;
  }
  const bool flag = is(key, "enabled") || is(key, "nat-t") || is(key, "debug");
  const bool num = is(key, "nat-ka") || is(key, "mtu");
  if (!flag && !num) {
    code(r, "-111");
    return 1;
  }
  if (!zt::qnv::web::check_argc_min(r, argc, argv, SET_NAME, 3)) return 1;
  const unsigned long v = number(argv[2]);
  int mtu = 0;
  if (is(key, "mtu") && *zt::qnv::web::chew_whitespace(argv[2]) != '\0' &&
      (!zt::qnv::web::number_in_range(argv[2], 0, MTUS.max, mtu) || !MTUS.holds(mtu))) {
    code(r, "-100");
    return 1;
  }
  if (is(key, "enabled")) m.IPSecEnable(v != 0);
  else if (is(key, "nat-t")) m.NatTraversalEnable(v != 0);
  else if (is(key, "debug")) m.Debug(v != 0);
  else if (is(key, "nat-ka")) m.NatKeepaliveSeconds(static_cast<int>(v));
  else m.MTU(mtu);
  r.set_result(0);
  return 1;
}

}  // namespace zt::qnv::ipsec
