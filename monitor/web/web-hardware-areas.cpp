// The page areas of the unit's optional hardware and of its feature set:
// "capable", "alarms", "dsl", "wls-3g", "power" and "gpio". Missing hardware
// and unknown keys answer through the result, never as errors; a key is
// served only when the call holds every word it reads.
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-web.h"
#include "monitor/service.h"
#include "monitor/system/gpio-service.h"
#include "monitor/system/power-controller.h"
#include "monitor/utils.h"
#include "monitor/web/web-service.h"
#include "platform/clock.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::web {

namespace {

// The answer to a key the area does not know. The dsl setter gives it whatever it is sent, and the
// gpio setter also gives it when the unit has no gpio service.
constexpr int UNKNOWN_KEY = -10;
constexpr int NO_SUCH_POINT = -100;
// A power setting the controller cannot run with; nothing is changed.
constexpr int BAD_POWER_VALUE = -11;

// The power controller's ranges, checked before anything is stored:
//   "cycle-mins": one of the cycles its schedule runs (30, 60, 120, 180,
//     360, 720 or 1440 minutes, power::valid_cycle).
//   "on-time", "start-time": hours 0 .. 23 and minutes 0 .. 59, a time of
//     the day as the page's selectors give it.
constexpr long HOUR_MAX = 23, MINUTE_MAX = 59;

// Words in this table answer 1 whatever the unit's configuration. A feature that depends on the
// unit belongs in the tests after the loop in capable_get_handler, as "gpio" does, because the
// table is searched first and would win.
constexpr char const* FEATURES[] = {
    "loopback-interface", "gre",    "vpn",      "astaro",         "ipsec",          "pptp",
    "cert",               "pptp-l2tp", "scep",  "power",          "snmp",           "dnp3",
    "syslog",             "ddns",   "vrrp",     "firewall-filters", "custom-routing", "rip-routing",
    "policy-routing",     "qos",    "ss-phonebook", "serial",     "email",
};

// A page's number: base 10, a text without digits is 0.
bool flag(char const* text) { return number(text) != 0; }

// A typed text cut and filtered into a copy of its own.
std::string filtered(char const* text, int max, filter_types filter) {
  // The filter needs a writable buffer and the request's word is const, hence the copy. The
  // returned string is built before the copy goes out of scope. text must not be null.
  std::string copy = text;
  return trim_and_filter(copy.data(), max, filter);
}

std::string time_text(unsigned long seconds) {
  char buf[64];
  convert_time_to_str(seconds, buf, sizeof buf);
  return buf;
}

// Finds the mode word of one alarm channel inside the point. The gpio handlers dereference the
// result without a test, so an action key added there needs its line here too.
std::atomic<std::uint32_t>* alarm_mode(gpio::point& p, char const* key) {
  if (is(key, "snmp")) return &p.snmp_mode;
  if (is(key, "sms")) return &p.sms_mode;
  if (is(key, "dnp3")) return &p.dnp3_mode;
  if (is(key, "email")) return &p.email_mode;
  return nullptr;
}

long wall_seconds() { return zt::platform::current_clock().wall().tv_sec; }

}  // namespace

bool service::capable_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "capable_get_handler", 2)) return true;
  char const* feature = argv[1];
  for (char const* f : FEATURES) {
    if (is(feature, f)) {
      r.set_result("1", false);
      return true;
    }
  }
  // These two depend on the unit. A unit without gpio answers 0, while the wrong brand and an
  // unknown word both answer -1.
  if (is(feature, "orvalink"))
    r.set_result(arena_.factory_config.brand == CLOUD_BRAND ? "1" : "-1", false);
  else if (is(feature, "gpio"))
    r.set_result(arena_.gpio != nullptr && arena_.gpio->has_gpio() ? 1 : 0);
  else
    r.set_result("-1", false);
  return true;
}

bool service::alarms_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "alarms_get_handler", 2)) return true;
  // The sense is turned round: a post_result() of 1 is answered 0, and another result is answered
  // 1.
  if (is(argv[1], "post"))
    r.set_result(arena_.owner.post_result() == 1 ? "0" : "1", false);
  else
    r.set_result(UNKNOWN_KEY);
  return true;
}

bool service::dsl_get_handler(zlb::web::request& r, int, char const**) {
  r.set_result(0);
  return true;
}

bool service::dsl_set_handler(zlb::web::request& r, int, char const**) {
  r.set_result(UNKNOWN_KEY);
  return true;
}

// Units without a supported module have no cellular manager: every key
// reads 0.
bool service::wls_3g_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (arena_.wls == nullptr) {
    r.set_result(0);
    return true;
  }
  return wls_3g::wls_get_handler(r, *arena_.wls, arena_.factory_config, argc, argv);
}

bool service::wls_3g_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (arena_.wls == nullptr) {
    // A set without a module answers 0 and stores nothing, where the power area answers -1 and the
    // gpio area -10 for missing hardware.
    r.set_result(0);
    return true;
  }
  return wls_3g::wls_set_handler(r, argc, argv, arena_.event_hub, *arena_.wls);
}

bool service::power_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "power_get_handler", 2)) return true;
  // Tested before the key is looked at, so without a controller "support" and unknown keys read 0
  // as well.
  if (arena_.power == nullptr) {
    r.set_result(0);
    return true;
  }
  power::control& control = *arena_.power;
  power::data& d = control.get_data();
  const std::string key = argv[1];
  const bool enabled = d.enabled.load() != 0;
  const long next = d.next_shutdown.load();
  if (key == "support") {
    const bool chip = (arena_.factory_config.feature_flags & FactoryConfig::FEATURE_POWER_CONTROLLER) != 0;
    r.set_result(chip && !arena_.branding.is_corvath() ? 1 : 0);
  } else if (key == "enabled") {
    r.set_result(enabled ? 1 : 0);
  } else if (key == "cycle-mins") {
    r.set_result(d.cycle.load());
  } else if (key == "on-time-hours") {
    // Times of day are kept as minutes since midnight: 450 gives 450 / 60 = 7 hours here and 450 %
    // 60 = 30 minutes for the next key. The setter packs them the same way.
    r.set_result(d.on_time.load() / 60);
  } else if (key == "on-time-mins") {
    r.set_result(d.on_time.load() % 60);
  } else if (key == "off-to-on-error") {
    r.set_result(d.off_to_on_error.load());
  } else if (key == "default-off-to-on-error") {
    // The same 5 that the setter stores when it is given a negative number; change both together.
    r.set_result(5);
  } else if (key == "start-time-hours") {
    r.set_result(d.start.load() / 60);
  } else if (key == "start-time-mins") {
    r.set_result(d.start.load() % 60);
  } else if (key == "hours-selector" || key == "mins-selector") {
    // Builds "value:text," pairs for a selector: hours in steps of 1, from "0:0," to "23:23,", and
    // minutes in steps of 5, from "0:0," to "55:55,". The last pair keeps its comma.
    const bool hours = key == "hours-selector";
    std::string text;
    for (int v = 0; v < (hours ? 24 : 60); v += hours ? 1 : 5) text += std::to_string(v) + ":" + std::to_string(v) + ",";
    r.set_result(text, false);
  } else if (key == "shutdown-now") {
    r.set_result(control.power_down() ? 1 : 0);
  } else if (key == "shutdown-next-tod") {
    char buf[64];
    format_tod(static_cast<std::time_t>(next), buf, sizeof buf);
    r.set_result(buf, false);
  } else if (key == "shutdown-next-elapsed") {
    r.set_result(time_text(static_cast<unsigned long>(next - wall_seconds())), false);
  } else if (key == "shutdown-warn") {
    int warn = 0;
    if (enabled) {
      // Unsigned: a time already past is far away, not imminent.
      const auto left = static_cast<unsigned long>(next - wall_seconds());
      // power_down() outranks the time left. With next 10 seconds in the past, the difference of
      // -10 becomes a huge unsigned number, fails the comparison and gives 0. A time still ahead
      // and closer than MINIMUM_UPTIME_S gives 1.
      warn = control.power_down() ? 2 : left < power::MINIMUM_UPTIME_S ? 1 : 0;
    }
    r.set_result(warn);
  } else {
    r.set_result(UNKNOWN_KEY);
  }
  return true;
}

bool service::power_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "power_set_handler", 2)) return true;
  if (arena_.power == nullptr) {
    r.set_result(-1);
    return true;
  }
  const std::string key = argv[1];
  // A time of day takes two values and the other settings one. The split decides the word count
  // below, and a key in neither group is answered before its values are counted.
  const bool pair = key == "on-time" || key == "start-time";
  const bool single = key == "enabled" || key == "cycle-mins" || key == "off-to-on-error";
  if (!pair && !single) {
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "power_set_handler", pair ? 4 : 3)) return true;
  int hours = 0, minutes = 0, cycle = 0;
  // Nothing has been stored yet, so a refusal leaves both halves of a time as they were. An hour
  // of 24 fails, and so does a cycle of 45: it lies within 1 to 1440 but is none of the cycles
  // valid_cycle() accepts.
  const bool valid = pair ? number_in_range(argv[2], 0, HOUR_MAX, hours) && number_in_range(argv[3], 0, MINUTE_MAX, minutes)
                     : key == "cycle-mins" ? number_in_range(argv[2], 1, 24 * 60, cycle) && power::valid_cycle(cycle)
                                           : true;
  if (!valid) {
    r.set_result(BAD_POWER_VALUE);
    return true;
  }
  power::data& d = arena_.power->get_data();
  // Used by "enabled" and "off-to-on-error"; the checked keys store what number_in_range() filled
  // in. A text without digits counts as 0 and so switches "enabled" off.
  const auto value = static_cast<int>(number(argv[2]));
  // A negative error count becomes 5, while 0 is kept. A time of 7 and 30 goes in as 7 * 60 + 30 =
  // 450 in a single store, so one load cannot give a new hour with an old minute.
  if (key == "enabled")
    d.enabled.store(value != 0 ? 1 : 0);
  else if (key == "cycle-mins")
    d.cycle.store(cycle);
  else if (key == "off-to-on-error")
    d.off_to_on_error.store(value < 0 ? 5 : value);
  else if (key == "on-time")
    d.on_time.store(hours * 60 + minutes);
  else
    d.start.store(hours * 60 + minutes);
  r.set_result(0);
  return true;
}

bool service::gpio_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "gpio_get_handler", 2)) return true;
  if (arena_.gpio == nullptr) {
    r.set_result(0);
    return true;
  }
  gpio::service& io = *arena_.gpio;
  gpio::data& d = io.get_data();
  const std::string key = argv[1];
  if (key == "has") {
    r.set_result(io.has_gpio() ? 1 : 0);
  } else if (key == "sms-content") {
    r.set_result(d.sms_content.load());
  } else if (key == "sms-include-hostname") {
    r.set_result(d.sms_host_name.load() ? 1 : 0);
  } else if (key == "sms-include-string") {
    r.set_result(d.sms_user_text_on.load() ? 1 : 0);
  } else if (key == "email-include-string") {
    r.set_result(d.email_user_text_on.load() ? 1 : 0);
  } else if (key == "sms-predefined-string") {
    r.set_result(d.sms_user_text(), true);
  } else if (key == "email-predefined-string") {
    r.set_result(d.email_user_text(), true);
  } else {
    // The remaining keys need more words. An unknown one is sorted out first, so that it answers
    // -10 even in a call of two words.
    const bool known = key == "count" || key == "label" || key == "enabled" || key == "default-state" ||
                       key == "closed" || key == "toggles" || key == "closed-time" || key == "snmp" ||
                       key == "sms" || key == "dnp3" || key == "email";
    if (!known) {
      r.set_result(UNKNOWN_KEY);
      return true;
    }
    if (!check_argc_min(r, argc, argv, "gpio_get_handler", 3)) return true;
    const gpio::point_types type = is(argv[2], "out") ? gpio::output : gpio::input;
    if (key == "count") {
      r.set_result(io.get_count(type));
      return true;
    }
    // The alarm keys take a fifth word for the edge: "close", or anything else for open.
    const bool action = key == "snmp" || key == "sms" || key == "dnp3" || key == "email";
    if (!check_argc_min(r, argc, argv, "gpio_get_handler", action ? 5 : 4)) return true;
    gpio::point* p = io.get_point(type, static_cast<int>(number(argv[3])));
    if (p == nullptr) {
      r.set_result(NO_SUCH_POINT);
    } else if (key == "label") {
      r.set_result(p->label(), true);
    } else if (key == "enabled") {
      r.set_result(p->enabled.load() ? 1 : 0);
    } else if (key == "default-state") {
      r.set_result(p->default_state.load() ? 1 : 0);
    } else if (key == "closed") {
      r.set_result(p->closed.load() ? 1 : 0);
    } else if (key == "toggles") {
      r.set_result(p->toggles.load());
    } else if (key == "closed-time") {
      // The counter runs in tenths of a second. 25 shows as 2 seconds, and 7 would round down to
      // 0, so it is raised to 1: zero is shown for a counter that is zero.
      const unsigned long tenths = p->closed_time.load();
      unsigned long seconds = tenths / 10;
      if (tenths != 0 && seconds == 0) seconds = 1;
      r.set_result(time_text(seconds), false);
    } else {
      // Cannot be null here: the keys tested above are used up, which leaves the four that
      // alarm_mode() knows.
      const std::uint32_t mode = alarm_mode(*p, key.c_str())->load();
      const std::uint32_t bit = is(argv[4], "close") ? gpio::fires_on_close : gpio::fires_on_open;
      r.set_result((mode & bit) != 0 ? 1 : 0);
    }
  }
  return true;
}

bool service::gpio_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "gpio_set_handler", 2)) return true;
  if (arena_.gpio == nullptr) {
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  gpio::service& io = *arena_.gpio;
  gpio::data& d = io.get_data();
  const std::string key = argv[1];
  const bool general = key == "sms-content" || key == "sms-include-hostname" || key == "sms-include-string" ||
                       key == "email-include-string" || key == "sms-predefined-string" ||
                       key == "email-predefined-string";
  if (general) {
    if (!check_argc_min(r, argc, argv, "gpio_set_handler", 3)) return true;
    char const* value = argv[2];
    // The SMS text is cut to 50 and filtered before it is stored, while the e-mail text is handed
    // on as typed.
    if (key == "sms-content")
      d.sms_content.store(static_cast<unsigned>(number(value)));
    else if (key == "sms-include-hostname")
      d.sms_host_name.store(flag(value));
    else if (key == "sms-include-string")
      d.sms_user_text_on.store(flag(value));
    else if (key == "email-include-string")
      d.email_user_text_on.store(flag(value));
    else if (key == "sms-predefined-string")
      d.sms_user_text(filtered(value, 50, filter_text));
    else
      d.email_user_text(value);
    r.set_result(0);
    return true;
  }
  const bool action = key == "snmp" || key == "sms" || key == "dnp3" || key == "email";
  const bool known = action || key == "label" || key == "enabled" || key == "closed" || key == "default-state";
  // A short call of an unknown key is still an unknown key.
  if (!known && argc < 4) {
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "gpio_set_handler", 4)) return true;
  // The point is looked up before an unknown key is refused. With four words or more, an unknown
  // key answers -100 on a missing point and -10 on an existing one.
  gpio::point* p = io.get_point(is(argv[2], "out") ? gpio::output : gpio::input, static_cast<int>(number(argv[3])));
  if (p == nullptr) {
    r.set_result(NO_SUCH_POINT);
    return true;
  }
  if (!known) {
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  // An alarm key takes two values, which make_gpio_state() joins into one mode word. It replaces
  // the stored word whole, so both must be sent even when one of them stays the same.
  if (!check_argc_min(r, argc, argv, "gpio_set_handler", action ? 6 : 5)) return true;
  char const* value = argv[4];
  if (key == "label")
    p->label(filtered(value, 25, filter_text));
  else if (key == "enabled")
    p->enabled.store(flag(value));
  else if (key == "closed")
    p->closed.store(flag(value));
  else if (key == "default-state")
    p->default_state.store(flag(value));
  else
    alarm_mode(*p, key.c_str())->store(static_cast<std::uint32_t>(make_gpio_state(value, argv[5])));
  r.set_result(0);
  return true;
}

}  // namespace zt::qnv::web
