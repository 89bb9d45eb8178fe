// The "csd" key of the cellular page area: the call pipe's settings, its
// PPP server and dial-out controller, the ports' emulation switch and the
// call statistics. Settings are read and changed with the pipe's loop
// paused, since the loop reads them while it handles calls.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "monitor/cellular/wls-3g-csd.h"
#include "monitor/cellular/wls-3g-web.h"
#include "monitor/network/diald-manager.h"
#include "monitor/utils.h"
#include "monitor/web/diald-keys.h"
#include "zlb/async/core.h"
#include "zlb/os/time.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::wls_3g {

namespace {

using zt::qnv::web::check_argc_min;

constexpr char const* GET_NAME = "wls_csd_get_handler";
constexpr char const* SET_NAME = "wls_csd_set_handler";
// Sent both for a key that is not known and for a value that is refused, such as a port that does
// not exist, so the answer alone does not tell the two apart.
constexpr char const* UNKNOWN_KEY = "-10";
constexpr char const* NO_FEATURE = "-100";
constexpr int UNKNOWN_BEARER = -40;
constexpr int TEXT_MAX = 40;
// The summary has one case for each mode from 0 to this one, so a new mode needs a case there as
// well as a higher limit here.
constexpr int LAST_MODE = 3;
constexpr int NO_DEFAULT_PORT = -1;
// Modes 0 to 2 are accepted, but the summary shows only "off" for 0 and "on" for the other two.
constexpr int LAST_AUTH_MODE = 2;
// These are only the choices offered by "speed-select". Whether a code is accepted is decided by
// ConvertCbstSpeeds, not by this list.
constexpr int SPEEDS[] = {0, 7, 12, 14, 39, 43, 71, 75, 80, 81, 83};

using zt::qnv::web::is;
// Text that does not start with a number gives 0, and "12x" gives 12. Callers that must tell these
// from a real number use whole_number.
int value(char const* text) { return std::atoi(text); }

// A whole decimal number and nothing else (no sign, no blanks, at most 9
// digits); false for any other text.
bool whole_number(char const* text, int& out) {
  const std::size_t n = text == nullptr ? 0 : std::strlen(text);
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the conversion below cannot
  // overflow.
  if (n == 0 || n > 9) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  out = std::atoi(text);
  return true;
}

// The pipe's loop paused for as long as this lives; nothing to pause
// before the pipe has joined one.
class paused_pipe {
 public:
  explicit paused_pipe(csd::data_pipe& p) {
    if (auto* c = p.get_core()) guard_ = std::make_unique<zlb::async::core::guard>(*c);
  }

 private:
  // The loop runs again when the object dies, so it must be a named local that lives to the end of
  // the access. A temporary would release the loop at once.
  std::unique_ptr<zlb::async::core::guard> guard_;
};

std::string time_text(unsigned long seconds) {
  char buf[64] = {};
  convert_time_to_str(seconds, buf, sizeof buf);
  return buf;
}

// The running call's seconds; 0 unless a call is online.
unsigned long call_seconds(csd::data const& s) {
  // The start is copied once because the pipe zeroes it when a call ends, and it may do so between
  // two reads here. A second read could give 0, and the whole uptime would pass for the call's
  // length.
  const unsigned long start = s.call_start.load();
  if (s.line_state.load() != WlsCommon::csd_online || start == 0) return 0;
  return zlb::os::uptime() - start;
}

// Takes no pause itself although it reads strings the loop also uses, so the caller must hold one,
// as setting_get does. Ports are stored from 0 and shown from 1: a fixed_port of 0 reads "Port:
// 1".
std::string summary(csd::data_pipe& p) {
  csd::data const& s = p.settings;
  switch (s.mode) {
    case 0: return "Port: " + std::to_string(s.fixed_port + 1);
    case 1: {
      std::string text = std::string("Menus: ") + (s.mux_prompt ? "on" : "off") + ", default port: ";
      // The two special values must be tested before the general case, which adds one: -1 would
      // otherwise show as port 0.
      if (s.default_port == NO_DEFAULT_PORT) return text + "none";
      if (s.default_port == csd::data_pipe::ppp_port) return text + "PPP";
      return text + std::to_string(s.default_port + 1);
    }
    case 2:
      return "Local IP: " + s.local.get_address_str() + ", authentication: " + (s.auth != 0 ? "on" : "off");
    case 3: {
      diald::manager* dialer = p.get_dialer();
      return std::string("Mode: ") + diald::diald_modes_description(dialer != nullptr ? dialer->get_mode() : 0);
    }
    default: return "";
  }
}

// Builds "code:label" pairs joined by commas, starting with the pair for 0 and ending with the
// pair for 83.
std::string speed_list() {
  std::string text;
  for (int code : SPEEDS) {
    if (!text.empty()) text += ",";
    text += std::to_string(code) + ":" + csd::CbstSpeedsStr(code);
  }
  return text;
}

// The user name reaches pppd's secrets and options: no quote, backslash,
// separator or control character.
bool secret_safe(char const* text) {
  return std::strpbrk(text, "\"\\;") == nullptr && !zt::qnv::web::has_control_characters(text);
}

std::string filtered(char const* text, zt::qnv::web::filter_types filter) {
  // The filter works on a writable buffer and the argument text is const, hence the copy.
  std::string copy = text;
  return zt::qnv::web::trim_and_filter(copy.data(), TEXT_MAX, filter);
}

// Dotted IPv4 only: a host name would need a look-up on the web thread.
bool dotted(char const* text) {
  in_addr a{};
  // inet_pton wants all four parts, so "10.1" is refused as well as a name.
  return inet_pton(AF_INET, text, &a) == 1;
}

// One or two hexadecimal digits.
bool hex_char(char const* text, char& out) {
  const std::size_t n = std::strlen(text);
  // "7" gives 0x07 and "1b" gives 0x1b, while a "0x" prefix fails on the x. Empty text fails too,
  // so a caller for whom empty has a meaning must test for it first.
  if (n == 0 || n > 2 || std::strspn(text, "0123456789abcdefABCDEF") != n) return false;
  out = static_cast<char>(std::strtoul(text, nullptr, 16));
  return true;
}

// The set keys that take one value after them.
constexpr char const* VALUED_KEYS[] = {
    "ppp-user",     "ppp-pass",      "ppp-local-addr",     "ppp-remote-addr",      "ppp-specify-local-addr",
    "ppp-specify-remote-addr",       "mode",               "portidx",              "prompt",
    "disconn-char", "disconn-guard", "default-port",       "default-port-bytes",   "default-port-timeout",
    "ppp-proxyarp", "ppp-auth-mode"};

// Decides whether argv[3] is needed before it is touched, so an unknown key is refused as such and
// not for a missing argument. A key added to setting_set must be listed here too, or the set
// handler never gets there.
bool valued(char const* key) {
  for (char const* k : VALUED_KEYS)
    if (is(key, k)) return true;
  return false;
}

bool valid_port(csd::data_pipe& p, int n) { return p.get_pipe(n) != nullptr; }

void port_get(zlb::web::request& r, csd::data_pipe& p, int argc, char const** argv) {
  // argv[3] names the setting and argv[4] the port, counted from 0, so five arguments are the
  // least that can be read.
  if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
  csd::ext_pipe* e = p.get_pipe(value(argv[4]));
  if (e == nullptr || !is(argv[3], "emulate")) return r.set_result(UNKNOWN_KEY, false);
  r.set_result(e->get_emulate() ? 1 : 0);
}

void port_set(zlb::web::request& r, csd::data_pipe& p, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 6)) return;
  if (!is(argv[3], "emulate")) return r.set_result(NO_FEATURE, false);
  csd::ext_pipe* e = p.get_pipe(value(argv[4]));
  if (e == nullptr) return r.set_result(UNKNOWN_KEY, false);
  const bool on = value(argv[5]) != 0;
  // Compared before the new value is stored, since afterwards the two would be equal. The mark
  // makes finalise restart the pipe, which then chooses the emulated or raw function for the port
  // again; sending the same value twice causes no restart.
  if (e->get_emulate() != on) p.settings.changed = true;
  e->set_emulate(on);
  r.set_result(0);
}

void bearer_get(zlb::web::request& r, csd::data_pipe& p, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  if (is(argv[3], "speed")) {
    paused_pipe g(p);
    return r.set_result(static_cast<int>(p.settings.bearer.saved));
  }
  if (is(argv[3], "speed-select")) return r.set_result(speed_list(), false);
  r.set_result(UNKNOWN_BEARER);
}

void bearer_set(zlb::web::request& r, csd::data_pipe& p, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  if (!is(argv[3], "speed")) return r.set_result(UNKNOWN_KEY, false);
  // A second count check, because only "speed" takes a value. An unknown key with four arguments
  // is still answered as unknown.
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
  int code = 0;
  if (!whole_number(argv[4], code)) return r.set_result(UNKNOWN_KEY, false);
  csd::CbstSpeeds speed{};
  if (csd::ConvertCbstSpeeds(code, speed)) {
    paused_pipe g(p);
    // The pipe puts "current" into its AT+CBST command while "saved" is what bearer_get reports,
    // so both change together under one pause.
    p.settings.bearer.current = p.settings.bearer.saved = speed;
  }
  r.set_result(0);
}

// The keys that read one setting; false when the key is none of them.
bool setting_get(zlb::web::request& r, csd::data_pipe& p, char const* key) {
  // Held for the whole read, because the strings and addresses are not atomic and the loop may use
  // them meanwhile.
  paused_pipe g(p);
  csd::data const& s = p.settings;
  if (is(key, "summary")) {
    r.set_result(summary(p), true);
  } else if (is(key, "disconn-char")) {
    char hex[3] = {};
    // Without the cast a signed char of 0x9b would widen to ffffff9b and be cut to "ff" by the
    // three-byte buffer. A disabled escape gives empty text, the same text that disables it in
    // setting_set.
    if (s.escape_enabled) std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(s.escape_char));
    r.set_result(hex, false);
  } else if (is(key, "ppp-user")) {
    r.set_result(s.user, true);
  } else if (is(key, "ppp-pass")) {
    // Tells only whether a password is set; the text itself is not handed out.
    r.set_result(s.password.empty() ? 0 : 1);
  } else if (is(key, "ppp-local-addr")) {
    r.set_result(s.local.get_address_str(), true);
  } else if (is(key, "ppp-remote-addr")) {
    r.set_result(s.remote.get_address_str(), true);
  } else if (is(key, "ppp-specify-local-addr")) {
    r.set_result(s.keep_local ? 1 : 0);
  } else if (is(key, "ppp-specify-remote-addr")) {
    r.set_result(s.keep_remote ? 1 : 0);
  } else if (is(key, "ppp-proxyarp")) {
    r.set_result(s.proxy_arp ? 1 : 0);
  } else if (is(key, "ppp-auth-mode")) {
    r.set_result(s.auth);
  } else if (is(key, "mode")) {
    r.set_result(s.mode);
  } else if (is(key, "portidx")) {
    r.set_result(s.fixed_port);
  } else if (is(key, "prompt")) {
    r.set_result(s.mux_prompt ? 1 : 0);
  } else if (is(key, "disconn-guard")) {
    r.set_result(s.escape_guard_s);
  } else if (is(key, "default-port")) {
    r.set_result(s.default_port);
  } else if (is(key, "default-port-bytes")) {
    r.set_result(s.hold_threshold);
  } else if (is(key, "default-port-timeout")) {
    r.set_result(s.default_timeout_s);
  } else {
    return false;
  }
  return true;
}

// A changed setting or a refusal; the answer is set either way.
void setting_set(zlb::web::request& r, csd::data_pipe& p, char const* key, char const* text) {
  csd::data& s = p.settings;
  const int v = value(text);
  if (is(key, "ppp-user")) {
    if (!secret_safe(text)) return r.set_result(UNKNOWN_KEY, false);
    // Filtered before the pause, so the loop stands still only for the assignment.
    const std::string user = filtered(text, zt::qnv::web::filter_text);
    paused_pipe g(p);
    s.user = user;
  } else if (is(key, "ppp-pass")) {
    if (zt::qnv::web::has_control_characters(text)) return r.set_result(UNKNOWN_KEY, false);
    const std::string password = filtered(text, zt::qnv::web::filter_none);
    paused_pipe g(p);
    s.password = password;
  } else if (is(key, "ppp-local-addr") || is(key, "ppp-remote-addr")) {
    if (!dotted(text)) return r.set_result(UNKNOWN_KEY, false);
    paused_pipe g(p);
    (is(key, "ppp-local-addr") ? s.local : s.remote).set_address(text);
  } else if (is(key, "ppp-specify-local-addr") || is(key, "ppp-specify-remote-addr")) {
    const bool on = std::strtoul(text, nullptr, 10) != 0;
    paused_pipe g(p);
    (is(key, "ppp-specify-local-addr") ? s.keep_local : s.keep_remote) = on;
  } else if (is(key, "mode") || is(key, "portidx")) {
    const bool mode = is(key, "mode");
    // A mode must lie in 0 to 3, while a port index must belong to a pipe that exists.
    if (mode ? (v < 0 || v > LAST_MODE) : !valid_port(p, v)) return r.set_result(UNKNOWN_KEY, false);
    paused_pipe g(p);
    int& field = mode ? s.mode : s.fixed_port;
    // The pipe copies mode and fixed port when it starts, so a new value needs the restart that
    // this mark brings at finalise. The other keys here set no mark.
    if (field != v) s.changed = true;
    field = v;
  } else if (is(key, "prompt")) {
    paused_pipe g(p);
    s.mux_prompt = v != 0;
  } else if (is(key, "disconn-char")) {
    char c = 0;
    // Empty text is legal and switches the escape off. The old character then stays stored but
    // unused, because only the enabled case below writes it.
    if (*text != '\0' && !hex_char(text, c)) return r.set_result(UNKNOWN_KEY, false);
    paused_pipe g(p);
    s.escape_enabled = *text != '\0';
    if (s.escape_enabled) s.escape_char = c;
  } else if (is(key, "default-port")) {
    // Accepts -1 for none, the PPP pseudo port, or the index of an existing port.
    if (v != NO_DEFAULT_PORT && v != csd::data_pipe::ppp_port && !valid_port(p, v))
      return r.set_result(UNKNOWN_KEY, false);
    paused_pipe g(p);
    s.default_port = v;
  } else if (is(key, "disconn-guard") || is(key, "default-port-bytes") || is(key, "default-port-timeout")) {
    paused_pipe g(p);
    // A guard below 1 is stored as given, but online_step counts it as one second.
    if (is(key, "disconn-guard")) s.escape_guard_s = v;
    if (is(key, "default-port-bytes")) s.hold_threshold = v;
    if (is(key, "default-port-timeout")) s.default_timeout_s = v;
  } else if (is(key, "ppp-proxyarp")) {
    paused_pipe g(p);
    s.proxy_arp = v != 0;
  } else if (is(key, "ppp-auth-mode")) {
    if (v < 0 || v > LAST_AUTH_MODE) return r.set_result(UNKNOWN_KEY, false);
    paused_pipe g(p);
    s.auth = v;
  } else {
    return r.set_result(UNKNOWN_KEY, false);
  }
  r.set_result(0);
}

}  // namespace

// Returns true on every path, refusals included. The statistics are read from atomics without a
// pause; keys not matched here go on to setting_get, which pauses the loop.
bool wls_csd_get_handler(zlb::web::request& r, csd::data_pipe& p, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
  char const* key = argv[2];
  csd::data const& s = p.settings;
  if (is(key, "curr-uptime")) {
    // Empty text, not a zero time, while no call is online.
    r.set_result(s.line_state.load() == WlsCommon::csd_online ? time_text(call_seconds(s)) : "", false);
  } else if (is(key, "total-uptime")) {
    // The pipe adds a call's length only when the call ends, so the running call is added here:
    // 3600 stored and 120 running give 3720 seconds.
    r.set_result(time_text(s.online_seconds.load() + call_seconds(s)), false);
  } else if (is(key, "port")) {
    port_get(r, p, argc, argv);
  } else if (is(key, "diald")) {
    diald::manager* dialer = p.get_dialer();
    // A pipe built without an arena has no dialer.
    if (dialer == nullptr) return r.set_result(NO_FEATURE, false), true;
    // The dialer's handler sees only what follows "diald": with five arguments it gets two, and
    // argv[3] becomes its first.
    zt::qnv::web::diald_get_handler(*dialer, r, argc - 3, argv + 3);
  } else if (is(key, "bearer")) {
    bearer_get(r, p, argc, argv);
  } else if (is(key, "alarm")) {
    // The initialisation step it reads is the loop's.
    paused_pipe g(p);
    r.set_result(p.error_state());
  } else if (is(key, "online")) {
    r.set_result(s.line_state.load());
  } else if (is(key, "sessions")) {
    r.set_result(s.call_count.load());
  } else if (is(key, "bytes-rx")) {
    r.set_result(s.rx_total.load());
  } else if (is(key, "bytes-tx")) {
    r.set_result(s.tx_total.load());
  } else if (!setting_get(r, p, key)) {
    r.set_result(UNKNOWN_KEY, false);
  }
  return true;
}

bool wls_csd_set_handler(zlb::web::request& r, csd::data_pipe& p, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return true;
  char const* key = argv[2];
  if (is(key, "change")) {
    // Marks the settings as changed without comparing anything, so the next finalise restarts a
    // running pipe even if no value differs.
    p.settings.changed = true;
    r.set_result(0);
  } else if (is(key, "port")) {
    port_set(r, p, argc, argv);
  } else if (is(key, "diald")) {
    diald::manager* dialer = p.get_dialer();
    if (dialer == nullptr) return r.set_result(NO_FEATURE, false), true;
    zt::qnv::web::diald_set_handler(*dialer, r, argc - 3, argv + 3);
  } else if (is(key, "bearer")) {
    bearer_set(r, p, argc, argv);
  } else if (!valued(key)) {
    r.set_result(UNKNOWN_KEY, false);
  } else if (check_argc_min(r, argc, argv, SET_NAME, 4)) {
    setting_set(r, p, key, argv[3]);
  }
  return true;
}

}  // namespace zt::qnv::wls_3g
