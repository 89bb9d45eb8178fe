// The "pptp" and "vpn" areas: the PPTP/L2TP client tunnels and the SSL VPN
// client. Each area holds its manager's lock while it reads or changes the
// settings, so a page never sees them half-changed by the manager's passes.
// Stored passwords are never answered, and an empty one keeps the stored.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/network/interface-data.h"
#include "monitor/utils.h"
#include "monitor/vpn/pptp-l2tp-manager.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "monitor/web/web-service.h"
#include "zlb/os/time.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::web {

namespace {

constexpr char const* PPTP_GET = "pptp_get_handler";
constexpr char const* PPTP_SET = "pptp_set_handler";
constexpr char const* VPN_GET = "vpn_get_handler";
constexpr char const* VPN_SET = "vpn_set_handler";
// The answer when the arena holds no manager for the area. Both areas test for it before the lock,
// since the lock belongs to the manager.
constexpr int NO_MANAGER = -1;
// An index that index_of refused. The "vpn" handlers also give it for a key they do not know; the
// "pptp" ones answer UNKNOWN_KEY there.
constexpr int BAD_INDEX = -10;
constexpr int UNKNOWN_KEY = -100;
// A text the tunnel's programs could read as more than its value, a number
// they would refuse, an address that does not parse.
constexpr int BAD_VALUE = -125;
// The limits passed through filtered() to trim_and_filter. HOST_TEXT_MAX serves both areas, for
// names and passwords of the tunnels as well as for the SSL VPN's remote hosts and static
// addresses.
constexpr int LABEL_MAX = 10;
constexpr int HOST_TEXT_MAX = 80;
constexpr int VPN_TEXT_MAX = 50;

// The numbers the programs take; a page value outside them, or one that is
// no number, answers BAD_VALUE and the setting stays:
//   "pptp" "mtu": pptp_l2tp::PPP_MTUS, the MTU pppd accepts.
//   "vpn" "remote-port", "tun-mtu": the ranges of ssl-vpn-data.h, which an
//     imported configuration meets too.

bool flag(char const* text) { return number(text) != 0; }

// An index 0 to count - 1 from its decimal text, or -1.
int index_of(char const* text, int count) {
  // An argument that is absent counts as no index, and strtoul must not be given a null pointer.
  if (text == nullptr) return -1;
  char* end = nullptr;
  const unsigned long i = std::strtoul(text, &end, 10);
  // The first test catches a text without digits, the second one with something after them, such
  // as "3x". The comparison stays unsigned so that one bound also stops negatives: with a count of
  // 4, "3" gives 3, "4" is refused, and "-1" wraps to the largest unsigned long and is refused
  // too. A number too large for strtoul ends at that same maximum.
  if (end == text || *end != '\0' || i >= static_cast<unsigned long>(count)) return -1;
  return static_cast<int>(i);
}

// The text must not be null. trim_and_filter wants a writable buffer, so it works on a copy that
// includes the terminator, and the page's argument stays as it came. The result is a string of its
// own and outlives the copy.
std::string filtered(char const* text, int max, filter_types filter) {
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  return trim_and_filter(copy.data(), max, filter);
}

// Turns a start time into the time passed since, as text. The buffer is local; returning a string
// copies it out.
std::string uptime_text(unsigned long since) {
  char buf[48];
  convert_time_to_str(zlb::os::elapsed(since), buf, sizeof buf);
  return buf;
}

}  // namespace

// argv[1] is the key and, for the keys of a single tunnel, argv[2] its index. Keys that concern
// the manager or all tunnels are answered first, so they work with two arguments. Every path
// returns true; a failure reaches the page as the result, not as the return value.
bool service::pptp_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, PPTP_GET, 2)) return true;
  pptp_l2tp::manager* m = arena_.pptp_l2tp;
  if (m == nullptr) {
    r.set_result(NO_MANAGER);
    return true;
  }
  constexpr int N = pptp_l2tp::manager::TUNNELS;
  char const* key = argv[1];
  // Answered ahead of the guard below, so this handler does not wait there while a manager's pass
  // holds the lock.
  if (is(key, "errored")) {
    r.set_result(m->errored());
    return true;
  }
  // Held until the handler returns, which covers the references to tunnel settings taken further
  // down.
  zlb::os::mutex_guard g(m->lock());
  if (is(key, "l2tp-use-loopback")) {
    r.set_result(m->use_loopback() ? 1 : 0);
    return true;
  }
  if (is(key, "count")) {
    r.set_result(N);
    return true;
  }
  // One pass serves the four summary keys. With three tunnels, the first valid and enabled, the
  // second not valid, the third valid but disabled, valid is 2, enabled is 1, next_free is 1 and
  // "free" answers 3 - 2 = 1.
  int valid = 0, enabled = 0, next_free = -1;
  for (int n = 0; n < N; ++n) {
    const pptp_l2tp::tunnel_config& t = m->tunnel(n);
    if (t.valid) ++valid;
    if (t.valid && t.enabled) ++enabled;
    // The test for a negative next_free keeps the lowest unused slot; it remains -1 when all are
    // in use.
    if (!t.valid && next_free < 0) next_free = n;
  }
  if (is(key, "free")) {
    r.set_result(N - valid);
    return true;
  }
  if (is(key, "valid-count")) {
    r.set_result(valid);
    return true;
  }
  if (is(key, "enabled-count")) {
    r.set_result(enabled);
    return true;
  }
  if (is(key, "next-free")) {
    r.set_result(next_free);
    return true;
  }
  // An unknown key without an index ends here, at the argument check, and gets UNKNOWN_KEY only
  // when a good index follows it.
  if (!check_argc_min(r, argc, argv, PPTP_GET, 3)) return true;
  const int n = index_of(argv[2], N);
  if (n < 0) {
    r.set_result(BAD_INDEX);
    return true;
  }
  const pptp_l2tp::tunnel_config& t = m->tunnel(n);
  // The slot's valid flag is not tested, so an unused slot answers with whatever its fields hold;
  // "valid" is the key that tells the two apart. The uptime and connected values are atomics,
  // loaded separately.
  if (is(key, "uptime"))
    r.set_result(uptime_text(t.up_since.load()), true);
  else if (is(key, "label"))
    r.set_result(t.label, true);
  else if (is(key, "remote-host"))
    r.set_result(t.host, true);
  else if (is(key, "domain"))
    r.set_result(t.domain, true);
  else if (is(key, "username"))
    r.set_result(t.user, true);
  else if (is(key, "password"))
    r.set_result("", false);
  else if (is(key, "valid"))
    r.set_result(t.valid ? 1 : 0);
  else if (is(key, "enabled"))
    r.set_result(t.enabled ? 1 : 0);
  else if (is(key, "auth-windows-server"))
    r.set_result(t.windows_server ? 1 : 0);
  else if (is(key, "connected"))
    r.set_result(t.up.load() ? 1 : 0);
  else if (is(key, "if-key"))
    r.set_result(n + pptp_l2tp::manager::FIRST_UNIT);
  else if (is(key, "type"))
    r.set_result(t.type);
  else if (is(key, "mtu"))
    r.set_result(t.mtu);
  else
    r.set_result(UNKNOWN_KEY);
  return true;
}

// Changes one setting per call: argv[1] is the key, argv[2] the tunnel's index, argv[3] the value
// where the key takes one. A refused value returns early with its code; a branch that succeeds
// falls through to the shared 0 at the end.
bool service::pptp_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, PPTP_SET, 3)) return true;
  pptp_l2tp::manager* m = arena_.pptp_l2tp;
  if (m == nullptr) {
    r.set_result(NO_MANAGER);
    return true;
  }
  char const* key = argv[1];
  zlb::os::mutex_guard g(m->lock());
  // This key has no tunnel, and its argv[2] is the flag itself. It must stay ahead of index_of,
  // which would read a "1" as the tunnel with index 1.
  if (is(key, "l2tp-use-loopback")) {
    m->set_use_loopback(flag(argv[2]));
    r.set_result(0);
    return true;
  }
  const int n = index_of(argv[2], pptp_l2tp::manager::TUNNELS);
  if (n < 0) {
    r.set_result(BAD_INDEX);
    return true;
  }
  pptp_l2tp::tunnel_config& t = m->tunnel(n);
  // Only the flag is cleared here. That is enough for the get handler to count the slot as free
  // and offer it as "next-free".
  if (is(key, "delete")) {
    t.valid = false;
  } else if (is(key, "validate")) {
    // Returns at once because the page needs validate's own result, which the shared 0 would
    // replace.
    r.set_result(t.validate());
    return true;
  } else if (is(key, "rollback")) {
    t.update();
  } else if (is(key, "restart")) {
    // The flag is set before the check is requested, so that a check prompted by the request finds
    // it.
    t.restart_requested.store(true);
    m->request_full_check();
  } else {
    // Asked for only here, since the keys above act on a tunnel without a value and come with
    // three arguments.
    if (!check_argc_min(r, argc, argv, PPTP_SET, 4)) return true;
    char const* value = argv[3];
    if (is(key, "label")) {
      t.label = filtered(value, LABEL_MAX, filter_text);
    } else if (is(key, "enabled")) {
      t.enabled = flag(value);
    } else if (is(key, "auth-windows-server")) {
      t.windows_server = flag(value);
    } else if (is(key, "type")) {
      t.type = static_cast<int>(number(value));
    } else if (is(key, "mtu")) {
      if (!number_in_range(value, pptp_l2tp::PPP_MTUS.min, pptp_l2tp::PPP_MTUS.max, t.mtu)) {
        r.set_result(BAD_VALUE);
        return true;
      }
    } else if (is(key, "remote-host") || is(key, "domain") || is(key, "username")) {
      // The filtered text is both what safe_name judges and what is stored. Judging the raw
      // argument instead would let the two differ.
      const std::string text = filtered(value, HOST_TEXT_MAX, is(key, "remote-host") ? filter_name : filter_text);
      // What pppd, the secrets or the command line would read as more
      // than a name is refused; the domain may be empty.
      if (!pptp_l2tp::safe_name(text) && !(is(key, "domain") && text.empty())) {
        r.set_result(BAD_VALUE);
        return true;
      }
      (is(key, "remote-host") ? t.host : is(key, "domain") ? t.domain : t.user) = text;
    } else if (is(key, "password")) {
      const std::string text = filtered(value, HOST_TEXT_MAX, filter_none);
      if (!pptp_l2tp::safe_password(text)) {
        r.set_result(BAD_VALUE);
        return true;
      }
      // The get handler answers the password as empty, so a form saved untouched can send an empty
      // one back. Storing that would wipe the password.
      if (!text.empty()) t.password = text;
    } else {
      r.set_result(UNKNOWN_KEY);
      return true;
    }
  }
  r.set_result(0);
  return true;
}

// Looks the key up in stages: the state without the lock, the remotes, which need an index, then
// the table of numbers, and last the texts.
bool service::vpn_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, VPN_GET, 2)) return true;
  vpn::manager* m = arena_.ssl_vpn;
  if (m == nullptr) {
    r.set_result(NO_MANAGER);
    return true;
  }
  char const* key = argv[1];
  if (is(key, "brief-state")) {
    r.set_result(m->errored());
    return true;
  }
  zlb::os::mutex_guard g(m->get_lock());
  vpn::data& d = m->settings();
  if (is(key, "remote-addr") || is(key, "remote-port")) {
    if (!check_argc_min(r, argc, argv, VPN_GET, 3)) return true;
    const int i = index_of(argv[2], vpn::REMOTES);
    if (i < 0)
      r.set_result(BAD_INDEX);
    else if (is(key, "remote-addr"))
      r.set_result(d.remote_host(i), true);
    else
      r.set_result(d.remotePort[i]);
    return true;
  }
  // Built afresh on each call under the lock, so the values are copies of this moment. Flags
  // become 0 or 1 and atomics are loaded here. A new numeric key needs only a row.
  struct number_key {
    char const* name;
    int value;
  } const numbers[] = {
      {"mode", d.mode},
      {"protocol", d.protocol},
      {"layer", d.layer},
      {"ping-int", d.pingInterval},
      {"ping-timeout", d.pingTimeout},
      {"comp", d.compression},
      {"crypto", d.crypto},
      {"tun-mtu", d.tunMtu},
      {"fragment", d.fragment},
      {"reneg-secs", d.renegSecs},
      {"state", d.clientState.load()},
      {"error", d.configError.load()},
      {"use-static-address", d.useStaticAddress ? 1 : 0},
      {"loopback", d.useLoopback ? 1 : 0},
      {"remoteCertIsNSCertTypeServer", d.remoteCertIsNSCertTypeServer ? 1 : 0},
      {"enabled", d.enabled.load() ? 1 : 0},
      {"bridge-to-lan", d.bridgeToLan ? 1 : 0},
      {"user-auth", d.userAuth ? 1 : 0},
  };
  for (const number_key& k : numbers)
    if (is(key, k.name)) {
      r.set_result(k.value);
      return true;
    }
  // No row matched, so the key is a text or unknown. The uptime is empty unless the client is
  // connected, as connectedSince counts only in that state.
  if (is(key, "static-address"))
    r.set_result(d.staticAddress.get_address_str(), true);
  else if (is(key, "static-netmask"))
    r.set_result(d.staticNetmask.get_address_str(), true);
  else if (is(key, "cert"))
    r.set_result(d.common_name(), true);
  else if (is(key, "user"))
    r.set_result(d.user, true);
  else if (is(key, "pass"))
    r.set_result("", false);
  else if (is(key, "uptime"))
    r.set_result(d.clientState.load() == vpn::STATE_CONNECTED ? uptime_text(d.connectedSince.load()) : "", true);
  else
    r.set_result(BAD_INDEX);
  return true;
}

// argv[1] is the key; argv[2] is the value, or the index for the remotes. The setters that can
// turn a value down report through refused, which becomes BAD_VALUE in one place below.
bool service::vpn_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, VPN_SET, 2)) return true;
  vpn::manager* m = arena_.ssl_vpn;
  if (m == nullptr) {
    r.set_result(NO_MANAGER);
    return true;
  }
  char const* key = argv[1];
  zlb::os::mutex_guard g(m->get_lock());
  vpn::data& d = m->settings();
  // The stored address and netmask stay; only their use is switched off. Switching it on again
  // takes both addresses anew.
  if (is(key, "disable-static-address")) {
    d.useStaticAddress = false;
  } else if (is(key, "restart")) {
    d.restartRequested.store(true);
  } else {
    if (!check_argc_min(r, argc, argv, VPN_SET, 3)) return true;
    char const* value = argv[2];
    // Picks the field for a numeric key, or null so that the later branches get their turn.
    // "state" and "error" are absent: pages can read them but not set them.
    int* number_field = is(key, "mode")           ? &d.mode
                        : is(key, "protocol")     ? &d.protocol
                        : is(key, "layer")        ? &d.layer
                        : is(key, "ping-int")     ? &d.pingInterval
                        : is(key, "ping-timeout") ? &d.pingTimeout
                        : is(key, "comp")         ? &d.compression
                        : is(key, "crypto")       ? &d.crypto
                        : is(key, "tun-mtu")      ? &d.tunMtu
                        : is(key, "fragment")     ? &d.fragment
                        : is(key, "reneg-secs")   ? &d.renegSecs
                                                  : nullptr;
    // "enabled" is not among these because it is atomic and cannot be reached through a plain bool
    // pointer; it has a branch of its own.
    bool* flag_field = is(key, "remoteCertIsNSCertTypeServer") ? &d.remoteCertIsNSCertTypeServer
                       : is(key, "bridge-to-lan")              ? &d.bridgeToLan
                       : is(key, "user-auth")                  ? &d.userAuth
                       : is(key, "client-client")              ? &d.clientToClient
                       : is(key, "loopback")                   ? &d.useLoopback
                                                               : nullptr;
    bool refused = false;
    // Must come before the general number branch, which stores what it is given without a range.
    // "tun-mtu" points at d.tunMtu and is checked here, while "fragment" points elsewhere and goes
    // on to the next branch.
    if (number_field == &d.tunMtu) {
      refused = !vpn::tun_mtu_allowed(value, d.tunMtu);
    } else if (number_field != nullptr) {
      *number_field = static_cast<int>(number(value));
    } else if (flag_field != nullptr) {
      *flag_field = flag(value);
    } else if (is(key, "enabled")) {
      d.enabled.store(flag(value));
    } else if (is(key, "remote-addr") || is(key, "remote-port")) {
      if (!check_argc_min(r, argc, argv, VPN_SET, 4)) return true;
      // For these two keys value is the remote's index, and the setting itself is argv[3].
      const int i = index_of(value, vpn::REMOTES);
      if (i < 0) {
        r.set_result(BAD_INDEX);
        return true;
      }
      if (is(key, "remote-port"))
        refused = !vpn::remote_port_allowed(argv[3], d.remotePort[i]);
      else
        refused = !d.set_remote_host(i, filtered(argv[3], HOST_TEXT_MAX, filter_name));
    } else if (is(key, "use-static-address")) {
      if (!check_argc_min(r, argc, argv, VPN_SET, 4)) return true;
      // Dotted addresses only: nothing is looked up on the pages' thread,
      // and a text that is none keeps the addresses there (never 0.0.0.0).
      zlb::tcpip::address address, netmask;
      // Both texts are parsed into locals before any setting is touched, so a good address with a
      // bad netmask changes nothing.
      if (!interface::parse_dotted(filtered(value, HOST_TEXT_MAX, filter_name).c_str(), address) ||
          !interface::parse_dotted(filtered(argv[3], HOST_TEXT_MAX, filter_name).c_str(), netmask)) {
        r.set_result(BAD_VALUE);
        return true;
      }
      d.useStaticAddress = true;
      d.staticAddress = address;
      d.staticNetmask = netmask;
    } else if (is(key, "cert")) {
      refused = !d.set_common_name(value);
    } else if (is(key, "user")) {
      // User and password go through set_credentials as a pair, so a change of one passes the
      // stored other along with it.
      refused = !d.set_credentials(filtered(value, VPN_TEXT_MAX, filter_none), d.password);
    } else if (is(key, "pass")) {
      const std::string text = filtered(value, VPN_TEXT_MAX, filter_none);
      // An empty password skips the call and leaves refused false, so the page gets 0 and the
      // stored one remains.
      if (!text.empty()) refused = !d.set_credentials(d.user, text);
    } else {
      r.set_result(BAD_INDEX);
      return true;
    }
    if (refused) {
      r.set_result(BAD_VALUE);
      return true;
    }
  }
  r.set_result(0);
  return true;
}

}  // namespace zt::qnv::web
