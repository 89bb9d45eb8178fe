// The "power" area: the power controller's schedule and its next shutdown.
#include <ctime>
#include <string>

#include "monitor/arena.h"
#include "monitor/system/power-controller.h"
#include "monitor/utils.h"
#include "monitor/web/web-service.h"
#include "platform/clock.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::web {

namespace {

// Answers reads and changes of the power schedule, both working on the one data object the arena's
// controller holds, field by field through load() and store(). Times of day are held as minutes
// since midnight: the set handler joins hours and minutes, the get handler splits them again. A
// change is checked completely before its single store, so a refused one leaves the schedule as it
// was.
constexpr int UNKNOWN_KEY = -10;
// A power setting the controller cannot run with; nothing is changed.
constexpr int BAD_POWER_VALUE = -11;

// The power controller's ranges, checked before anything is stored:
//   "cycle-mins": one of the cycles its schedule runs (30, 60, 120, 180,
//     360, 720 or 1440 minutes: within power::CYCLE_MINUTES, kept with the
//     record's field, and power::valid_cycle).
//   "on-time", "start-time": hours 0 .. 23 and minutes 0 .. 59, a time of
//     the day as the page's selectors give it.
constexpr long HOUR_MAX = 23, MINUTE_MAX = 59;

// Formats a length of time given in seconds, not a time of day.
std::string time_text(unsigned long seconds) {
  char buf[64];
  convert_time_to_str(seconds, buf, sizeof buf);
  return buf;
}

// Must count from the same origin as next_shutdown, since the two are subtracted from each other.
long wall_seconds() { return zt::platform::current_clock().wall().tv_sec; }

}  // namespace

// Picks the answer by the key in argv[1], which the count check guarantees is there. Refusals are
// answers too, so it returns true on every path.
bool service::power_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "power_get_handler", 2)) return true;
  // Without a controller every key reads 0, "support" and unknown keys included.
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
    // A stored 1350 reads as 22 hours here and 30 minutes under "on-time-mins".
    r.set_result(d.on_time.load() / 60);
  } else if (key == "on-time-mins") {
    r.set_result(d.on_time.load() % 60);
  } else if (key == "off-to-on-error") {
    r.set_result(d.off_to_on_error.load());
  } else if (key == "default-off-to-on-error") {
    // The same 5 that the set handler stores when it is given a negative value; the two must be
    // changed together.
    r.set_result(5);
  } else if (key == "start-time-hours") {
    r.set_result(d.start.load() / 60);
  } else if (key == "start-time-mins") {
    r.set_result(d.start.load() % 60);
  } else if (key == "hours-selector" || key == "mins-selector") {
    const bool hours = key == "hours-selector";
    std::string text;
    // Builds value:label pairs, "0:0,1:1," up to "23:23," for hours and "0:0,5:5," up to "55:55,"
    // for minutes, keeping the last comma.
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
      // power_down() outranks the time left, and a disabled schedule stays at 0.
      warn = control.power_down() ? 2 : left < power::MINIMUM_UPTIME_S ? 1 : 0;
    }
    r.set_result(warn);
  } else {
    r.set_result(UNKNOWN_KEY);
  }
  return true;
}

// Sorts the key first, then checks the argument count, then the range, and only then stores.
// Answers 0 once stored, -1 without a controller, and the two codes above for an unknown key or a
// bad value.
bool service::power_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "power_set_handler", 2)) return true;
  if (arena_.power == nullptr) {
    r.set_result(-1);
    return true;
  }
  const std::string key = argv[1];
  const bool pair = key == "on-time" || key == "start-time";
  const bool single = key == "enabled" || key == "cycle-mins" || key == "off-to-on-error";
  if (!pair && !single) {
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  // The count depends on the kind of key: a time needs hours and minutes, so four words, the
  // others three. This also makes the later reads of argv[2] and argv[3] valid.
  if (!check_argc_min(r, argc, argv, "power_set_handler", pair ? 4 : 3)) return true;
  int hours = 0, minutes = 0, cycle = 0;
  // Stays true for "enabled" and "off-to-on-error", which have no range check and are adjusted
  // when stored.
  bool valid = true;
  if (pair)
    valid = number_in_range(argv[2], 0, HOUR_MAX, hours) && number_in_range(argv[3], 0, MINUTE_MAX, minutes);
  else if (key == "cycle-mins")
    valid = number_in_range(argv[2], power::CYCLE_MINUTES.min, power::CYCLE_MINUTES.max, cycle) &&
            power::valid_cycle(cycle);
  if (!valid) {
    r.set_result(BAD_POWER_VALUE);
    return true;
  }
  power::data& d = arena_.power->get_data();
  const auto value = static_cast<int>(number(argv[2]));
  // Any nonzero "enabled" becomes 1, and 22 hours 30 minutes becomes 1350. The last branch takes
  // whatever key is left, which is "start-time" only because of the test above: a new key needs
  // its own branch here.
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

}  // namespace zt::qnv::web
