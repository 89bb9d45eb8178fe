// The "ppp" keys of the cellular page area: the connection profiles and the
// profile each SIM uses, the link tester's pollers, tests and maintenance
// settings, and the session's establishment settings.
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/cellular/wls-3g-ppp-manager.h"
#include "monitor/cellular/wls-3g-web-access.h"
#include "monitor/cellular/wls-3g-web.h"
#include "monitor/network/connection-tester.h"
#include "monitor/utils.h"
#include "zlb/os/time.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::wls_3g {

namespace {

using zt::qnv::web::check_argc_equal;
using zt::qnv::web::check_argc_min;
namespace ct = ConnectionTester;

constexpr char const* GET_NAME = "wls_ppp_get_handler";
constexpr char const* SET_NAME = "wls_ppp_set_handler";
// Answers an unknown key and also a refused value, such as an APN that fails its check, so a page
// can't tell the two apart by this code.
constexpr char const* UNKNOWN_KEY = "-10";
constexpr char const* NO_PROFILE = "-1";
// Answers a missing poller when reading; when setting, it also stands for a refused protocol or
// address.
constexpr char const* NO_POLLER = "-100";
constexpr char const* UNKNOWN_CM_KEY = "-50";
// This is the number reported to the page. Whether an index exists is decided by GetPoller() and
// SetPoller(), not by this constant.
constexpr int POLLERS = 2;
constexpr unsigned MIN_TESTER_PERIOD = 15;
constexpr unsigned MIN_INIT_TIMEOUT = 60;
constexpr unsigned MIN_CONNECT_TIMEOUT = 30;
constexpr int DIAL_MAX = 20;
constexpr int ELEMENT_MAX = 80;

using zt::qnv::web::is;
using zt::qnv::web::number;
// Keeps the low bits of the parsed number and reads them as signed, so 4294967295 comes out as -1,
// the index of the default profile.
int signed_number(char const* text) { return static_cast<int>(static_cast<unsigned>(number(text))); }

std::string time_text(unsigned long seconds) {
  char buf[64];
  convert_time_to_str(seconds, buf, sizeof buf);
  return buf;
}

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 text, count as ordinary
// characters. As signed values they would be negative and fall below 0x20.
bool control_character(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Texts that reach pppd's options and chat scripts: no quote, backslash,
// separator or control character.
bool script_safe(char const* text) {
  // Walks to the terminating zero, so an empty text passes and can be used to clear a field.
  for (auto const* p = reinterpret_cast<unsigned char const*>(text); *p != 0; ++p)
    if (*p == '"' || *p == '\\' || *p == ';' || control_character(*p)) return false;
  return true;
}

bool no_control_characters(char const* text) {
  // Looser than script_safe(): quotes, backslashes and semicolons pass. The password uses this
  // check.
  for (auto const* p = reinterpret_cast<unsigned char const*>(text); *p != 0; ++p)
    if (control_character(*p)) return false;
  return true;
}

// The keep-alive ping's host goes on ping's command line: a host name or a
// dotted address, never an option.
bool ping_host(char const* text) {
  // Only a leading hyphen is refused here, since ping would take the text for an option; "a-b.c"
  // passes and "-f" doesn't.
  if (*text == '-') return false;
  for (char const* p = text; *p != '\0'; ++p) {
    const char c = *p;
    // Colons are not in the set, so an IPv6 address is refused. An empty text never gets here and
    // is accepted, which lets a page clear the host.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string filtered(char const* text, int max, zt::qnv::web::filter_types filter) {
  // The filter is given a writable buffer while the arguments are const, so it works on a copy.
  // The returned string is built before the copy is destroyed.
  std::string copy = text;
  return zt::qnv::web::trim_and_filter(copy.data(), max, filter);
}

// Sets the element and the profile's changed flag when the text differs.
void set_element(ppp::profile& p, zlb::configs::element& e, std::string const& text) {
  // Saving a page with the same text leaves both the element and the changed flag as they were.
  if (text == e.peek()) return;
  e.set(text);
  p.changed = true;
}

// The n-th profile of the list, or null; the list's lock is held.
ppp::profile* profile_at(ppp::SimProfile& profiles, unsigned long n) {
  // The bound is checked on the full unsigned long. Narrowed to int first, 4294967296 would become
  // 0 and select the first profile.
  if (n > static_cast<unsigned long>(ppp::SimProfile::MAX_PROFILE_INDEX)) return nullptr;
  return profiles.GetProfile(static_cast<int>(n));
}

void profile_get(zlb::web::request& r, ppp::data& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  ppp::SimProfile& profiles = d.profiles;
  char const* what = argv[3];
  if (is(what, "valid-count")) return r.set_result(profiles.GetProfileLength());
  // This key creates a profile although it comes through the get handler, so reading it twice
  // creates two if there is room. Like valid-count, it is answered before the lock is taken below.
  if (is(what, "add")) return r.set_result(profiles.CreateProfile());
  if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
  // The guard covers the lookup and the reads of the fields, so the profile pointer isn't used
  // once the lock is released.
  zlb::os::mutex_guard g(profiles.lock());
  ppp::profile* p = profile_at(profiles, number(what));
  if (p == nullptr) return r.set_result(NO_PROFILE, false);
  char const* field = argv[4];
  // A profile can be found and still not be in use, because deleting one only clears this flag.
  if (is(field, "valid")) return r.set_result(p->in_use ? 1 : 0);
  if (is(field, "dialstr")) return r.set_result(p->dial, true);
  if (is(field, "apn")) return r.set_result(p->apn.peek(), true);
  if (is(field, "username")) return r.set_result(p->user.peek(), true);
  // The password itself is never sent to the page, only 1 when one is set and 0 when it is empty.
  if (is(field, "password")) return r.set_result(p->pass.peek()[0] != '\0' ? 1 : 0);
  if (is(field, "auth-mode")) return r.set_result(static_cast<int>(p->auth));
  r.set_result(UNKNOWN_KEY, false);
}

// Changes one profile under the list's lock. The actions delete, validate and rollback need no
// value; the other fields take one as a sixth argument, which is checked before anything is
// stored.
void profile_set(zlb::web::request& r, ppp::data& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
  ppp::SimProfile& profiles = d.profiles;
  zlb::os::mutex_guard g(profiles.lock());
  ppp::profile* p = profile_at(profiles, number(argv[3]));
  if (p == nullptr) return r.set_result(NO_PROFILE, false);
  char const* field = argv[4];
  if (is(field, "delete")) {
    // Clears the flag only: the texts stay in the profile, and the SIMs' profile indexes aren't
    // touched here.
    p->in_use = false;
    return r.set_result(0);
  }
  if (is(field, "validate")) return r.set_result(p->validate());
  if (is(field, "rollback")) {
    p->apn.undo();
    p->user.undo();
    p->pass.undo();
    // Comes after the three undo calls so that it works on the restored texts.
    p->update();
    return r.set_result(0);
  }
  // The field name is checked before the argument count, so an unknown field without a value gets
  // the unknown-key answer and not a complaint about missing arguments.
  const bool valued = is(field, "dialstr") || is(field, "apn") || is(field, "username") || is(field, "password") ||
                      is(field, "auth-mode");
  if (!valued) return r.set_result(UNKNOWN_KEY, false);
  if (!check_argc_min(r, argc, argv, SET_NAME, 6)) return;
  char const* text = argv[5];
  if (is(field, "auth-mode")) {
    const unsigned long v = number(text);
    // The range is checked before the cast, so the enumeration never holds a number above its
    // largest mode.
    if (v > static_cast<unsigned long>(ppp::AUTH_MODES.max)) return r.set_result(UNKNOWN_KEY, false);
    const auto mode = static_cast<::zt::qnv::ppp::authentication>(v);
    // The comparison has to come before the assignment, or the old mode would be lost and no
    // change would be seen.
    if (mode != p->auth) p->changed = true;
    p->auth = mode;
    return r.set_result(0);
  }
  if (is(field, "password")) {
    if (!no_control_characters(text)) return r.set_result(UNKNOWN_KEY, false);
    // No character filter is applied, so a password such as a;b"c is stored with its punctuation,
    // while the same text is refused as a user name.
    set_element(*p, p->pass, filtered(text, ELEMENT_MAX, zt::qnv::web::filter_none));
    return r.set_result(0);
  }
  // The APN has its own check; the dial string and the user name share script_safe(). The text is
  // checked as it arrived, before it is trimmed or filtered.
  if (!(is(field, "apn") ? ppp::apn_acceptable(text) : script_safe(text))) return r.set_result(UNKNOWN_KEY, false);
  if (is(field, "dialstr")) {
    // The dial string is a plain string and not an element, so set_element() can't be used; the
    // comparison and the changed flag are done by hand. It is compared after filtering, so blanks
    // that get trimmed don't count as a change.
    const std::string dial = filtered(text, DIAL_MAX, zt::qnv::web::filter_text);
    if (dial != p->dial) p->changed = true;
    p->dial = dial;
  } else {
    const bool apn = is(field, "apn");
    const int max = apn ? static_cast<int>(ppp::APN_MAX) : ELEMENT_MAX;
    set_element(*p, apn ? p->apn : p->user, filtered(text, max, zt::qnv::web::filter_text));
  }
  r.set_result(0);
}

void rem_poll_get(zlb::web::request& r, ct::ConnectionTester& t, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  if (is(argv[3], "count")) return r.set_result(POLLERS);
  if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
  // The index isn't checked here; a null pointer from GetPoller() becomes the answer -100.
  ct::PollerIf* p = t.GetPoller(signed_number(argv[3]));
  if (p == nullptr) return r.set_result(NO_POLLER, false);
  char const* what = argv[4];
  if (is(what, "mode")) return r.set_result(static_cast<int>(p->GetProtocol()));
  if (is(what, "address")) return r.set_result(p->RemoteAddress(), true);
  if (is(what, "identity")) return r.set_result(p->Identity(), true);
  if (!is(what, "stats")) return r.set_result(UNKNOWN_CM_KEY, false);
  if (!check_argc_min(r, argc, argv, GET_NAME, 6)) return;
  char const* kind = argv[5];
  ct::PollerStatisticType type;
  if (is(kind, "tx-data"))
    type = ct::STAT_POLLS_SENT;
  else if (is(kind, "rx-data"))
    type = ct::STAT_REPLIES_RECEIVED;
  else if (is(kind, "error"))
    type = ct::STAT_ERRORS;
  else
    return r.set_result(UNKNOWN_CM_KEY, false);
  r.set_result(p->Stats().ReportStr(type, true), false);
}

void poll_test_get(zlb::web::request& r, ct::ConnectionTester& t, int argc, char const** argv) {
  // Both forms have five arguments: "status-enum-str" followed by a status number gives its text,
  // and a test number followed by "status" gives that test's state. The first form must be tried
  // first, as its word stands where the test number would.
  if (!check_argc_equal(r, argc, argv, GET_NAME, 5)) return;
  if (is(argv[3], "status-enum-str"))
    return r.set_result(ct::TestStatusStr(static_cast<ct::TestStatus>(signed_number(argv[4]))), false);
  if (!is(argv[4], "status")) return zt::qnv::web::print_unknown_argv_argc(r, argc, argv, GET_NAME);
  r.set_result(static_cast<int>(t.StatusTest(signed_number(argv[3]))));
}

void cm_get(zlb::web::request& r, ct::ConnectionTester& t, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  char const* what = argv[3];
  if (is(what, "stats")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
    if (!is(argv[4], "interface-restarts")) return r.set_result(UNKNOWN_CM_KEY, false);
    // The count of interface restarts is taken from the tester's count of poll time-outs.
    return r.set_result(t.Stats().ReportStr(ct::STAT_POLL_TIMEOUTS, true), false);
  }
  if (is(what, "data-outstanding")) return r.set_result(t.DataOutstanding() ? 1 : 0);
  if (is(what, "active-poll")) return r.set_result(t.ActivePoller());
  r.set_result(UNKNOWN_CM_KEY, false);
}

// The settings and states read as numbers; false for another key.
bool setting_get(zlb::web::request& r, ppp::manager& session, char const* key) {
  ppp::data& d = session.get_data();
  ct::ConnectionTester& t = session.get_tester();
  // The table is built anew on each call, so the answers are current; one request reads all the
  // values before it looks for its key. "connection-mode" gives the configured mode, which can
  // differ from the effective one.
  const struct {
    char const* key;
    unsigned long value;
  } values[] = {
      {"connection-mode", static_cast<unsigned long>(d.configured_mode.load())},
      {"on-demand-timeout", d.on_demand_idle},
      {"time-bw-dials", d.on_demand_redial},
      {"state", static_cast<unsigned long>(d.state.load())},
      {"error", static_cast<unsigned long>(d.error_code.load())},
      {"debug", d.debug ? 1ul : 0ul},
      {"est-net-timeout", d.init_timeout},
      {"est-conn-timeout", d.connect_timeout},
      {"est-conn-timeout-min", MIN_CONNECT_TIMEOUT},
      {"est-poll-timeout", t.EstablishmentInterval()},
      {"est-poll-count", t.EstablishmentCount()},
      {"est-fails-rf", static_cast<unsigned long>(d.rf_restart_threshold)},
      {"est-fails-reboot", static_cast<unsigned long>(d.reboot_threshold)},
      {"est-fails-csd", static_cast<unsigned long>(d.csd_threshold)},
      {"est-time-csd", d.csd_fallback_minutes},
      {"maint-poll-mode", static_cast<unsigned long>(t.GetOperation())},
      {"maint-interval", t.PollPeriod()},
      {"maint-fail-timeout", t.RetryPeriod()},
      {"maint-fail-count", t.Retries()},
      {"maint-reg-lost", d.registration_timeout},
      {"link-idle-prev-en", d.ping_enabled ? 1ul : 0ul},
      {"link-idle-prev-int", static_cast<unsigned long>(d.ping_interval)},
  };
  for (auto const& v : values)
    if (is(key, v.key)) {
      r.set_result(v.value);
      return true;
    }
  // The host is text, so it can't sit in the table of numbers above.
  if (is(key, "link-idle-prev-addr")) {
    r.set_result(d.ping_host, true);
    return true;
  }
  return false;
}

// The settings a page may change; false for another key.
bool setting_set(zlb::web::request& r, ppp::manager& session, char const* key, char const* text) {
  ppp::data& d = session.get_data();
  // The full value serves the range check on the mode, and the narrowed copy below goes into the
  // unsigned and int fields.
  const unsigned long v = number(text);
  const auto u = static_cast<unsigned>(v);
  if (is(key, "connection-mode")) {
    if (v > static_cast<unsigned long>(ppp::LINK_MODES.max)) {
      r.set_result(UNKNOWN_KEY, false);
      // True means that the key was handled, even when its value was refused, because the result
      // is already set.
      return true;
    }
    session.ConnectionMode(static_cast<ppp::link_connection_mode>(v));
  } else if (is(key, "on-demand-timeout") || is(key, "time-bw-dials")) {
    unsigned& field = is(key, "on-demand-timeout") ? d.on_demand_idle : d.on_demand_redial;
    // Only a real difference sets the flag. It is the flag that makes the session restart after
    // settings_saved(), so the two on-demand times can cause a restart, while the other fields
    // stored directly here don't set it.
    if (field != u) d.changed = true;
    field = u;
  } else if (is(key, "debug")) {
    d.debug = v != 0;
  } else if (is(key, "est-net-timeout")) {
    // A value below the floor is raised, not refused: 30 or 0 becomes 60, and 90 stays. The answer
    // is still 0, so a page has to read the setting back to see what was stored.
    d.init_timeout = u < MIN_INIT_TIMEOUT ? MIN_INIT_TIMEOUT : u;
  } else if (is(key, "est-conn-timeout")) {
    d.connect_timeout = u < MIN_CONNECT_TIMEOUT ? MIN_CONNECT_TIMEOUT : u;
  } else if (is(key, "est-fails-rf")) {
    d.rf_restart_threshold = static_cast<int>(u);
  } else if (is(key, "est-fails-reboot")) {
    d.reboot_threshold = static_cast<int>(u);
  } else if (is(key, "est-fails-csd")) {
    d.csd_threshold = static_cast<int>(u);
  } else if (is(key, "est-time-csd")) {
    d.csd_fallback_minutes = u;
  } else if (is(key, "maint-reg-lost")) {
    d.registration_timeout = u;
  } else if (is(key, "link-idle-prev-en")) {
    d.ping_enabled = v != 0;
  } else if (is(key, "link-idle-prev-int")) {
    d.ping_interval = static_cast<int>(u);
  } else if (is(key, "link-idle-prev-addr")) {
    // An empty text passes this check and clears the host; a leading hyphen is refused, and
    // nothing is stored.
    if (!ping_host(text)) {
      r.set_result(UNKNOWN_KEY, false);
      return true;
    }
    d.ping_host = text;
  } else {
    return false;
  }
  r.set_result(0);
  return true;
}

// Periods below the tester's floor are raised to it; a retry period of 0
// (retry at the poll period) stays.
unsigned floored(unsigned long v, bool zero_stays) {
  if (v == 0 && zero_stays) return 0;
  // For example 7 becomes 15 and 20 stays 20; a 0 becomes 15 unless zero_stays is set. The
  // comparison uses the full value, before it is narrowed.
  return v < MIN_TESTER_PERIOD ? MIN_TESTER_PERIOD : static_cast<unsigned>(v);
}

void maint_configure(zlb::web::request& r, ct::ConnectionTester& t, int argc, char const** argv) {
  // The six values go to the tester in one call. With 10, 0 and 5 in the fifth, sixth and eighth
  // arguments, the periods become 15, 0 and 15. The seventh and ninth arguments are passed on
  // without a floor.
  if (!check_argc_equal(r, argc, argv, SET_NAME, 9)) return;
  // Configure corrects an operation out of range itself.
  t.Configure(static_cast<ct::Operation>(signed_number(argv[3])), floored(number(argv[4]), false), floored(number(argv[5]), true),
              static_cast<unsigned>(number(argv[6])), floored(number(argv[7]), false),
              static_cast<unsigned>(number(argv[8])));
  r.set_result(0);
}

void rem_poll_set(zlb::web::request& r, ct::ConnectionTester& t, int argc, char const** argv) {
  if (!check_argc_equal(r, argc, argv, SET_NAME, 6)) return;
  // ConvertProtocol() writes its result here; the starting value keeps the variable defined in any
  // case.
  ct::Protocol protocol = ct::PROTOCOL_DISABLED;
  char const* address = argv[5];
  // The address reaches a poll's socket and the log.
  const bool address_ok = *address == '\0' || zt::qnv::web::valid_poll_address(address);
  if (!ct::ConvertProtocol(signed_number(argv[4]), protocol) || !address_ok)
    return r.set_result(NO_POLLER, false);
  // SetPoller() decides on the index. Its refusal gives the same -100 as a bad protocol or
  // address, and in those two cases it isn't called at all.
  r.set_result(t.SetPoller(signed_number(argv[3]), protocol, address) ? "0" : NO_POLLER, false);
}

void poll_test_set(zlb::web::request& r, ct::ConnectionTester& t, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  if (is(argv[3], "new")) {
    if (!check_argc_equal(r, argc, argv, SET_NAME, 7)) return;
    // A test needs an address that passes the check; the exception for an empty one, which
    // rem_poll_set() makes, doesn't apply here.
    if (!zt::qnv::web::valid_poll_address(argv[5])) return r.set_result(UNKNOWN_CM_KEY, false);
    ct::Protocol protocol = ct::PROTOCOL_DISABLED;
    ct::ConvertProtocol(signed_number(argv[4]), protocol);
    return r.set_result(t.StartTest(protocol, argv[5], static_cast<unsigned>(number(argv[6]))));
  }
  if (!check_argc_equal(r, argc, argv, SET_NAME, 5)) return;
  if (!is(argv[4], "cancel")) return zt::qnv::web::print_unknown_argv_argc(r, argc, argv, SET_NAME);
  t.CancelTest(signed_number(argv[3]));
  // The answer is 0 whatever number was given; a page learns the outcome by reading the test's
  // status.
  r.set_result(0);
}

// Assigns a profile to a SIM slot. The session's own changed flag is set only if the index really
// changed and the slot is the one in use, so changing the other SIM's profile doesn't lead to a
// restart.
void sim_set(zlb::web::request& r, manager& m, ppp::data& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
  if (!is(argv[4], "profile")) return r.set_result(UNKNOWN_KEY, false);
  if (!check_argc_min(r, argc, argv, SET_NAME, 6)) return;
  const int slot = signed_number(argv[3]);
  bool changed = false;
  {
    // The guard has its own block so that the list's lock is released before the module's
    // configuration is read below.
    zlb::os::mutex_guard g(d.profiles.lock());
    changed = d.profiles.SetSimProfileIndex(slot, signed_number(argv[5]));
  }
  if (changed && static_cast<unsigned>(slot) == web_access::configured(m).current_sim) d.changed = true;
  r.set_result(0);
}

}  // namespace

// Sends each key to its helper and tries the plain settings last. It returns true on each path,
// since an unknown key or a wrong argument count is answered here as well.
bool wls_ppp_get_handler(zlb::web::request& r, ppp::manager& session, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
  char const* key = argv[2];
  ppp::data& d = session.get_data();
  if (is(key, "ifname")) {
    r.set_result(d.label, true);
  } else if (is(key, "profile")) {
    profile_get(r, d, argc, argv);
  } else if (is(key, "sim")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
    // Held for both the count and the index, so the SIM list can't change under either read by a
    // thread that takes this lock.
    zlb::os::mutex_guard g(d.profiles.lock());
    if (is(argv[3], "count")) {
      r.set_result(d.profiles.sim_count());
    } else {
      if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return true;
      if (is(argv[4], "profile"))
        r.set_result(d.profiles.GetSimProfileIndex(signed_number(argv[3])));
      else
        r.set_result(UNKNOWN_KEY, false);
    }
  } else if (is(key, "curr-uptime") || is(key, "total-uptime")) {
    // While the link is down, the running part is 0 and the current uptime is an empty text, not a
    // zero time. With 3600 s accumulated and 120 s in the present connection, the total is 3720 s.
    const unsigned long up = session.connected() ? zlb::os::elapsed(d.connect_time.load()) : 0;
    if (is(key, "curr-uptime"))
      r.set_result(session.connected() ? time_text(up) : std::string(), true);
    else
      r.set_result(time_text(d.accumulated_time.load() + up), true);
  } else if (is(key, "rem-poll")) {
    rem_poll_get(r, session.get_tester(), argc, argv);
  } else if (is(key, "poll-test")) {
    poll_test_get(r, session.get_tester(), argc, argv);
  } else if (is(key, "cm")) {
    cm_get(r, session.get_tester(), argc, argv);
  } else if (!setting_get(r, session, key)) {
    r.set_result(UNKNOWN_KEY, false);
  }
  return true;
}

bool wls_ppp_set_handler(zlb::web::request& r, int argc, char const** argv, manager& m, ppp::manager& session) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return true;
  char const* key = argv[2];
  ppp::data& d = session.get_data();
  if (is(key, "profile")) {
    profile_set(r, d, argc, argv);
  } else if (is(key, "rem-poll")) {
    rem_poll_set(r, session.get_tester(), argc, argv);
  } else if (is(key, "poll-test")) {
    poll_test_set(r, session.get_tester(), argc, argv);
  } else if (is(key, "maint-configure")) {
    maint_configure(r, session.get_tester(), argc, argv);
  } else if (is(key, "sim")) {
    sim_set(r, m, d, argc, argv);
  } else {
    // These keys must match the ones setting_set() handles. Its return value isn't used below, so
    // a key listed only here would leave the request without a result, and one handled only there
    // would be refused as unknown.
    static constexpr char const* settable[] = {
        "connection-mode", "on-demand-timeout", "time-bw-dials", "debug", "est-net-timeout", "est-conn-timeout",
        "est-fails-rf", "est-fails-reboot", "est-fails-csd", "est-time-csd", "maint-reg-lost", "link-idle-prev-en",
        "link-idle-prev-int", "link-idle-prev-addr"};
    bool known = false;
    for (char const* k : settable) known = known || is(key, k);
    if (!known) {
      r.set_result(UNKNOWN_KEY, false);
      return true;
    }
    // The count is checked after the key, so an unknown key gets the unknown-key answer even when
    // its value is missing.
    if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return true;
    setting_set(r, session, key, argv[3]);
  }
  return true;
}

}  // namespace zt::qnv::wls_3g
