// The "wls-3g" page area over the cellular manager: identity and status,
// capabilities, bands, signal, SIM PINs, operating mode and the cellular
// events; "ppp", "sms" and "csd" go to their own handlers.
#include "monitor/cellular/wls-3g-web.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/branding.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/cellular/wls-3g-web-access.h"
#include "monitor/events-hub.h"
#include "monitor/network/services-dhcp.h"
#include "monitor/web/web-event-keys.h"
#include "zlb/log/outside-text.h"
#include "zlb/web/arguments.h"

namespace zt::qnv::wls_3g {

namespace {

using zt::qnv::web::argument;
using zt::qnv::web::check_argc_min;

// Both names go to check_argc_min with the argument count each branch needs. That check comes
// before the branch reads the arguments concerned, and a false return ends the request there.
constexpr char const* GET_NAME = "wls_get_handler";
constexpr char const* SET_NAME = "wls_set_handler";
// Error replies are negative numbers sent as text. This one covers more than unknown keys: a SIM
// number with no manager, a band number above 4 and an operating mode or primary SIM out of range
// get it too.
constexpr char const* UNKNOWN_KEY = "-10";
constexpr char const* OUT_OF_RANGE = "-1";
constexpr char const* NO_FEATURE = "-100";
constexpr char const* UNKNOWN_BAND = "-11";
constexpr char const* UNKNOWN_SIM_PROPERTY = "-20";
constexpr int EVENT_COUNT = 4;
// One place for each bit that selectable_groups tests. It must not exceed the width of unsigned,
// because a shift of 1u by 32 or more is undefined where unsigned has 32 bits.
constexpr unsigned MAX_BAND_GROUPS = 32;

using zt::qnv::web::is;
using zt::qnv::web::number;

// The bands by their page number; 0 where the kind has none.
unsigned band_bit(char const* kind, unsigned long n) {
  // The page number is the index into these tables, so both need five entries to match the n > 4
  // test. For example, "GSM" 1 gives 0x200 and "UMTS" 3 gives 0x004, while "GSM" 4 and "UMTS" 2
  // are gaps and give 0. A kind other than "GSM" is read from the UMTS table.
  static constexpr unsigned gsm[] = {0x100, 0x200, 0x400, 0x800, 0};
  static constexpr unsigned umts[] = {0x001, 0x002, 0, 0x004, 0x008};
  if (n > 4) return 0;
  return is(kind, "GSM") ? gsm[n] : umts[n];
}

// The selectable groups' identifiers, in identifier order.
unsigned selectable_groups(data const& d, unsigned (&ids)[MAX_BAND_GROUPS]) {
  // Packs the set bits to the front of ids: a supported mask of 0x15 gives 0, 2, 4 and returns 3.
  // Entries from the returned count onward are left unset and must not be read.
  unsigned n = 0;
  for (unsigned id = 0; id < MAX_BAND_GROUPS; ++id)
    if ((d.band_groups_supported & (1u << id)) != 0) ids[n++] = id;
  return n;
}

// "index" and "name" take a position in the packed list, not a group identifier. With identifiers
// 0, 2, 4, position 1 is answered with 2, or with the name of group 2. "sel" returns the chosen
// group as stored.
void band_group_get(zlb::web::request& r, data const& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return;
  unsigned ids[MAX_BAND_GROUPS];
  const unsigned count = selectable_groups(d, ids);
  char const* what = argv[2];
  if (is(what, "count")) return r.set_result(count);
  if (is(what, "sel")) return r.set_result(d.band_group);
  if (is(what, "index") || is(what, "name")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
    const unsigned long n = number(argv[3]);
    // A position past the end is answered with the count itself. The test also keeps the lines
    // below from reading entries of ids that were never filled.
    if (n >= count) return r.set_result(count);
    if (is(what, "index")) return r.set_result(ids[n]);
    band_group const* g = find_band_group(ids[n]);
    return r.set_result(g != nullptr ? g->name : "", true);
  }
  if (is(what, "jarray")) {
    // Builds JavaScript source with one pair of identifier and mask for each group. Groups 0 and 2
    // with masks 5 and 8 give "new Array ([ 0, 5], [ 2, 8])", and no groups give "new Array ()". A
    // group without a table entry gets mask 0.
    std::string text = "new Array (";
    for (unsigned i = 0; i < count; ++i) {
      band_group const* g = find_band_group(ids[i]);
      if (i != 0) text += ", ";
      text += "[ " + std::to_string(ids[i]) + ", " + std::to_string(g != nullptr ? g->mask : 0) + "]";
    }
    text += ")";
    return r.set_result(text, false);
  }
  r.set_result(UNKNOWN_KEY, false);
}

void gps_get(zlb::web::request& r, manager& m, int argc, char const** argv) {
  GPSManager* gps = m.get_gps();
  // Without a GPS manager every get is answered 0, even one with too few arguments, while gps_set
  // answers the same case with -100.
  if (gps == nullptr) return r.set_result(0);
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return;
  char const* what = argv[2];
  if (is(what, "enable")) return r.set_result(gps->enabled() ? 1 : 0);
  if (is(what, "period-second")) return r.set_result(gps->period());
  if (is(what, "outstanding-locate")) return r.set_result(gps->outstanding_locate() ? 1 : 0);
  if (is(what, "log-location")) return r.set_result(gps->log_location() ? 1 : 0);
  if (is(what, "debug")) return r.set_result(gps->debug() ? 1 : 0);
  if (is(what, "location")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
    // The position's texts are the page's HTML (degree signs, blanks).
    return r.set_result(GPSPositionGetHander(gps->GetPosition(), argc - 3, argv + 3), false);
  }
  r.set_result(NO_FEATURE, false);
}

void gps_set(zlb::web::request& r, manager& m, int argc, char const** argv) {
  GPSManager* gps = m.get_gps();
  // The null test has to come first, since every branch below uses the pointer. After it, a
  // recognised word sets no result in this function; only an unknown word is answered, with -10.
  if (gps == nullptr) return r.set_result(NO_FEATURE, false);
  if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return;
  char const* what = argv[2];
  if (is(what, "disable")) {
    gps->SetDisableFeature();
  } else if (is(what, "debug")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
    gps->set_debug(number(argv[3]) != 0);
  } else if (is(what, "configure")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
    gps->Configure(true, static_cast<int>(number(argv[3])), number(argv[4]) != 0);
  } else if (is(what, "locate")) {
    gps->LocateRequest();
  } else {
    r.set_result(UNKNOWN_KEY, false);
  }
}

void events_get(zlb::web::request& r, data& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return;
  // The two words are compared before the argument is taken as an event number, so they never
  // reach the number conversion.
  if (is(argv[2], "count")) return r.set_result(EVENT_COUNT);
  if (is(argv[2], "rssi-thresh")) return r.set_result(d.events.rssi_threshold);
  // The range is tested on the unsigned long, before the cast to int, so a huge number cannot wrap
  // into a valid index. Events 0 to 3 pass; others leave g null and get -1.
  const unsigned long n = number(argv[2]);
  ::zt::qnv::events::generator* g = n < EVENT_COUNT ? d.events.generator(static_cast<int>(n)) : nullptr;
  if (g == nullptr) return r.set_result(OUT_OF_RANGE, false);
  // The event handler receives the arguments after the event number as its own list, starting at
  // index 0. That list may be empty, as only three arguments were checked here.
  zt::qnv::web::event_get_handler(r, argc - 3, argv + 3, *g);
}

void events_set(zlb::web::request& r, data& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return;
  if (is(argv[2], "rssi-thresh")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
    const unsigned long v = number(argv[3]);
    // The sign test must come first: a negative rssi_max cast to unsigned long would become huge
    // and let nearly every value through. With a maximum of 31, 31 is stored and 32 leaves the old
    // threshold in place. The reply is 0 either way.
    if (d.rssi_max >= 0 && v <= static_cast<unsigned long>(d.rssi_max)) d.events.rssi_threshold = static_cast<int>(v);
    return r.set_result(0);
  }
  const unsigned long n = number(argv[2]);
  ::zt::qnv::events::generator* g = n < EVENT_COUNT ? d.events.generator(static_cast<int>(n)) : nullptr;
  if (g == nullptr) return r.set_result(OUT_OF_RANGE, false);
  zt::qnv::web::event_set_handler(r, argc - 3, argv + 3, *g);
}

void can_get(zlb::web::request& r, manager& m, data const& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return;
  // Pairs each page word with its bit in the capabilities mask. "gps" is not in the table because
  // its answer is worked out from the module type instead.
  static constexpr struct {
    char const* name;
    unsigned bit;
  } flags[] = {{"set-band", 0x01}, {"get-band", 0x02}, {"connect-on-demand", 0x08}, {"firmware-upgrade", 0x40}};
  for (auto const& f : flags)
    if (is(argv[2], f.name)) return r.set_result((d.capabilities & f.bit) != 0 ? 1 : 0);
  if (is(argv[2], "gps")) return r.set_result(ModuleSupportsGPS(web_access::module_type(m)) ? 1 : 0);
  r.set_result(NO_FEATURE, false);
}

void sim_pin_get(zlb::web::request& r, data& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return;
  SimManager* sim = d.GetSimManager(static_cast<unsigned>(number(argv[2])));
  if (sim == nullptr) return r.set_result(UNKNOWN_KEY, false);
  if (is(argv[3], "enable")) return r.set_result(sim->pin_enabled() ? 1 : 0);
  // Tells only whether a PIN is stored; the PIN itself is not put in the reply.
  if (is(argv[3], "pin-configured")) return r.set_result(sim->pin().empty() ? 0 : 1);
  // The SIM refused the PIN: it is not entered again until it is set anew.
  if (is(argv[3], "refused")) return r.set_result(sim->pin_refused() ? 1 : 0);
  r.set_result(UNKNOWN_SIM_PROPERTY, false);
}

// A SIM PIN: four to eight decimal digits.
bool valid_pin(char const* text) {
  const std::size_t n = std::strlen(text);
  if (n < 4 || n > 8) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The replies run opposite to the other setters here: 1 means the change was passed to the SIM
// manager and 0 means it was refused, including for an unknown SIM or word.
void sim_pin_set(zlb::web::request& r, data& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return;
  SimManager* sim = d.GetSimManager(static_cast<unsigned>(number(argv[2])));
  char const* what = argv[3];
  if (sim == nullptr) return r.set_result(0);
  if (is(what, "clear")) {
    sim->ClearPin();
    return r.set_result(1);
  }
  // The word is checked before the fifth argument is required, so an unknown word gets 0 instead
  // of an argument error, and "clear" above works with four arguments.
  if (!is(what, "enable") && !is(what, "pin")) return r.set_result(0);
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
  if (is(what, "enable")) {
    sim->PinEnabled(number(argv[4]) != 0);
    return r.set_result(1);
  }
  // The text must pass the length and digit test before Pin is called, so a refused PIN leaves the
  // stored one as it was.
  if (!valid_pin(argv[4])) return r.set_result(0);
  sim->Pin(argv[4]);
  r.set_result(1);
}

void band_sel_set(zlb::web::request& r, data& d, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return;
  const unsigned long n = number(argv[3]);
  // band_bit would also return 0 for such a number. Testing it here keeps the two replies apart:
  // "GSM" 5 gets -10, while "UMTS" 2, a gap in the table, gets -11.
  if (n > 4) return r.set_result(UNKNOWN_KEY, false);
  const unsigned bit = band_bit(argv[2], n);
  if (bit == 0) return r.set_result(UNKNOWN_BAND, false);
  // Only the one bit changes, and the other selected bands stay. "GSM" 1 with value 1 turns a mask
  // of 0x100 into 0x300, and value 0 turns it back.
  if (number(argv[4]) != 0)
    d.band_mask |= bit;
  else
    d.band_mask &= ~bit;
  r.set_result(0);
}

// The result already holds HTML entities, so it must not be escaped again. A level of 0 of 31 at
// -113 dBm reads "0 / 31 (&lt; -113 dBm)".
std::string rf_string(web_access::identity const& i) {
  if (i.rssi == 99) return "Unknown";
  char const* prefix = i.rssi == 0 ? "&lt; " : i.rssi == 30 ? "&gt; " : "";
  // With 32-bit ints the longest text is 48 characters, three numbers of 11 and 15 others, so it
  // fits. A longer format needs this checked again.
  char text[64];
  std::snprintf(text, sizeof text, "%d / %d (%s%d dBm)", i.rssi, i.rssi_max, prefix, i.rssi_dbm);
  return text;
}

// A text the module sent, as a page may place it anywhere, an attribute
// value included: the outside-text filter, then every HTML special escaped.
std::string module_text(std::string const& text) { return services::html_escape(log::outside_text(text)); }

bool belvin(unsigned product_code) {
  const auto line = branding::line_of(product_code);
  return line == branding::product_line::belvin_pair || line == branding::product_line::belvin3 ||
         line == branding::product_line::belvin_other;
}

}  // namespace

// Picks out the gets that count as writes: those the SMS code names, and "ppp profile add".
// Arguments are read through argument(), which is given argc, because no count has been checked at
// this point.
bool wls_get_needs_write(int argc, char const** argv) {
  if (is(argument(argc, argv, 1), "sms")) return WlsCommon::SMS::wls_sms_get_changes(argc, argv);
  return is(argument(argc, argv, 1), "ppp") && is(argument(argc, argv, 2), "profile") &&
         is(argument(argc, argv, 3), "add");
}

// The return value varies only for "ppp", "sms" and "csd", whose handlers supply it. Every other
// path returns true, including argument errors and unknown keys, as those have their answer
// already.
bool wls_get_handler(zlb::web::request& r, manager& m, FactoryConfig::Parser const& factory, int argc,
                     char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 2)) return true;
  char const* key = argv[1];
  data& d = m.get_data();
  if (is(key, "ppp")) return wls_ppp_get_handler(r, m.get_ppp(), argc, argv);
  if (is(key, "sms")) return WlsCommon::SMS::wls_sms_get_handler(r, m.get_sms(), argc, argv);
  if (is(key, "csd")) return wls_csd_get_handler(r, m.get_csd(), argc, argv);
  if (is(key, "gps")) {
    gps_get(r, m, argc, argv);
    return true;
  }
  static constexpr char const* identity_keys[] = {"imei", "imsi", "sw-ver", "provider", "cell-info", "current-band",
                                                  "rf-string"};
  for (char const* k : identity_keys) {
    if (!is(key, k)) continue;
    // Fetched only once a key has matched, so other requests do not pay for it. All fields of the
    // reply come from this one result, which keeps the level, maximum and dBm of "rf-string"
    // together.
    const web_access::identity i = web_access::observed(m);
    if (is(key, "imei")) r.set_result(module_text(i.imei), false);
    if (is(key, "imsi")) r.set_result(module_text(i.imsi), false);
    if (is(key, "sw-ver")) r.set_result(module_text(i.software_version), false);
    if (is(key, "provider")) r.set_result(module_text(i.provider), false);
    if (is(key, "cell-info")) r.set_result(module_text(i.location), false);
    if (is(key, "current-band")) r.set_result(module_text(i.current_band), false);
    if (is(key, "rf-string")) r.set_result(rf_string(i), false);
    return true;
  }
  if (is(key, "module-id")) {
    r.set_result(static_cast<int>(web_access::module_type(m)));
  } else if (is(key, "debug")) {
    r.set_result(d.debug ? 1 : 0);
  } else if (is(key, "label")) {
    r.set_result("Wireless", false);
  } else if (is(key, "pkt-types")) {
    r.set_result(belvin(factory.product_code) ? "HSPA/GPRS" : "HSDPA/GPRS", false);
  } else if (is(key, "events")) {
    events_get(r, d, argc, argv);
  } else if (is(key, "can")) {
    can_get(r, m, d, argc, argv);
  } else if (is(key, "band-group")) {
    band_group_get(r, d, argc, argv);
  } else if (is(key, "band-lock")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
    r.set_result((is(argv[2], "GSM") ? d.gsm_band_lock : d.umts_band_lock) ? 1 : 0);
  } else if (is(key, "band-supp") || is(key, "band-sel")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
    // A band the kind lacks, or a number above 4, gives bit 0 and so the answer "0". The setter
    // reports the same input as an error.
    const unsigned bit = band_bit(argv[2], number(argv[3]));
    const unsigned mask = is(key, "band-supp") ? d.module_bands : d.band_mask;
    r.set_result(bit != 0 && (mask & bit) != 0 ? "1" : "0", false);
  } else if (is(key, "sim-pin")) {
    sim_pin_get(r, d, argc, argv);
  } else if (is(key, "active-sim-port-name")) {
    r.set_result(m.get_active_sim_port_name(), true);
  } else if (is(key, "active")) {
    r.set_result(web_access::posted(m) ? 1 : 0);
  } else if (is(key, "operating-mode") || is(key, "rotate-sim") || is(key, "secondary-sim-hold-minutes") ||
             is(key, "primary-sim") || is(key, "active-sim")) {
    // The five keys share one fetch of the configured modes, and exactly one of the tests below
    // matches, so one result is set.
    const web_access::modes c = web_access::configured(m);
    if (is(key, "operating-mode")) r.set_result(c.operating_mode);
    if (is(key, "rotate-sim")) r.set_result(c.sim_redundancy ? 1 : 0);
    if (is(key, "secondary-sim-hold-minutes")) r.set_result(c.hold_minutes);
    if (is(key, "primary-sim")) r.set_result(c.primary_sim);
    if (is(key, "active-sim")) r.set_result(c.current_sim);
  } else if (is(key, "restarting")) {
    r.set_result(m.restarting.load() ? 1 : 0);
  } else if (is(key, "hw-fail")) {
    r.set_result(d.ports_failed.load() ? 1 : 0);
  } else if (is(key, "sim-pin-state")) {
    r.set_result(m.sim_state());
  } else if (is(key, "circuit-net-reg")) {
    r.set_result(m.is_circuit_mode_registered() ? 1 : 0);
  } else if (is(key, "packet-net-reg")) {
    r.set_result(m.is_packet_registered() ? 1 : 0);
  } else if (is(key, "rf_alarm")) {
    r.set_result(m.PhysicalLayerStatus());
  } else if (is(key, "conn-alarm")) {
    r.set_result(m.connection_errored() ? 1 : 0);
  } else {
    r.set_result(UNKNOWN_KEY, false);
  }
  return true;
}

bool wls_set_handler(zlb::web::request& r, int argc, char const** argv, ::zt::qnv::events::EventHub&, manager& m) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 2)) return true;
  char const* key = argv[1];
  data& d = m.get_data();
  if (is(key, "ppp")) return wls_ppp_set_handler(r, argc, argv, m, m.get_ppp());
  if (is(key, "sms")) return WlsCommon::SMS::wls_sms_set_handler(r, m.get_sms(), argc, argv);
  if (is(key, "csd")) return wls_csd_set_handler(r, m.get_csd(), argc, argv);
  if (is(key, "gps")) {
    gps_set(r, m, argc, argv);
    return true;
  }
  if (is(key, "sim-pin")) {
    sim_pin_set(r, d, argc, argv);
    return true;
  }
  if (is(key, "events")) {
    events_set(r, d, argc, argv);
    return true;
  }
  if (is(key, "band-sel")) {
    band_sel_set(r, d, argc, argv);
    return true;
  }
  if (is(key, "configure-sim-redundancy")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return true;
    m.ConfigureSIMRedundancy(number(argv[2]) != 0, number(argv[3]));
    r.set_result(0);
    return true;
  }
  // Gathers the keys that take a single value, so an unknown key gets -10 before any value is
  // required. The last else below takes whatever is left as "primary-sim": a key added here needs
  // its own branch before it.
  const bool valued = is(key, "debug") || is(key, "band-group") || is(key, "operating-mode") || is(key, "primary-sim");
  if (!valued) {
    r.set_result(UNKNOWN_KEY, false);
    return true;
  }
  if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return true;
  const unsigned long v = number(argv[2]);
  if (is(key, "debug")) {
    d.debug = v != 0;
  } else if (is(key, "band-group")) {
    d.band_group = static_cast<unsigned>(v);
  } else if (is(key, "operating-mode")) {
    // The limit is checked before the cast to the enumeration, and the maximum itself is allowed.
    // A refused value returns early and leaves the mode unchanged.
    if (v > static_cast<unsigned long>(WlsCommon::OPERATING_MODES.max)) {
      r.set_result(UNKNOWN_KEY, false);
      return true;
    }
    m.set_operating_mode(static_cast<WlsCommon::operating_modes>(v));
  } else {
    // SIMs are numbered from 0, so the count itself is already out of range. With two SIMs, 0 and
    // 1 pass and 2 gets -10; with none, every value is refused.
    if (v >= web_access::configured(m).sim_count) {
      r.set_result(UNKNOWN_KEY, false);
      return true;
    }
    m.set_primary_sim(v);
  }
  // Shared success reply for the four single-value keys; refused values have returned before this
  // point.
  r.set_result(0);
  return true;
}

}  // namespace zt::qnv::wls_3g
