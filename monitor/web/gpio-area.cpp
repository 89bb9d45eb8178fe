// The "gpio" area: the digital inputs and outputs, their labels, states and
// alarm outputs, and the alarm messages' texts. Missing hardware and unknown
// keys answer through the result, never as errors; a key is served only when
// the call holds every word it reads.
#include <cstdint>
#include <string>

#include "monitor/arena.h"
#include "monitor/system/gpio-service.h"
#include "monitor/utils.h"
#include "monitor/web/web-service.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::web {

namespace {

// Also the set handler's answer when there is no gpio service at all; the get handler answers 0 in
// that case.
constexpr int UNKNOWN_KEY = -10;
constexpr int NO_SUCH_POINT = -100;

// A page's number: base 10, a text without digits is 0.
bool flag(char const* text) { return number(text) != 0; }

// A typed text cut and filtered into a copy of its own.
std::string filtered(char const* text, int max, filter_types filter) {
  // The filter takes a writable buffer, so the request's own word is copied first.
  std::string copy = text;
  return trim_and_filter(copy.data(), max, filter);
}

std::string time_text(unsigned long seconds) {
  char buf[64];
  convert_time_to_str(seconds, buf, sizeof buf);
  return buf;
}

// Get and set both reach the mode through this one mapping, the first to load it and the second to
// store it. They use the pointer without a null check, so they may call it only with one of these
// four keys; a key added to their action lists needs a line here too.
std::atomic<std::uint32_t>* alarm_mode(gpio::point& p, char const* key) {
  if (is(key, "snmp")) return &p.snmp_mode;
  if (is(key, "sms")) return &p.sms_mode;
  if (is(key, "dnp3")) return &p.dnp3_mode;
  if (is(key, "email")) return &p.email_mode;
  return nullptr;
}

}  // namespace

// The key is argv[1] here. The length is checked in stages, because keys read different numbers of
// words: two for the general ones, three for "count", four for a point's values and five for an
// alarm action.
bool service::gpio_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "gpio_get_handler", 2)) return true;
  // Without the service every key answers 0, so "has" reads as no hardware.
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
    // Must name each key served below, "count" and the alarm actions included. The last branch
    // takes whatever is left for an alarm action and would use a null mode for any other key.
    const bool known = key == "count" || key == "label" || key == "enabled" || key == "default-state" ||
                       key == "closed" || key == "toggles" || key == "closed-time" || key == "snmp" ||
                       key == "sms" || key == "dnp3" || key == "email";
    if (!known) {
      r.set_result(UNKNOWN_KEY);
      return true;
    }
    if (!check_argc_min(r, argc, argv, "gpio_get_handler", 3)) return true;
    // Every word other than "out" means the inputs.
    const gpio::point_types type = is(argv[2], "out") ? gpio::output : gpio::input;
    // Answered before the next length check, since a count needs no point number.
    if (key == "count") {
      r.set_result(io.get_count(type));
      return true;
    }
    const bool action = key == "snmp" || key == "sms" || key == "dnp3" || key == "email";
    // An alarm action also reads argv[4], which says whether closing or opening is asked about.
    if (!check_argc_min(r, argc, argv, "gpio_get_handler", action ? 5 : 4)) return true;
    // A text without digits is read as 0, so it asks for point 0.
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
      // The time is kept in tenths of a second and cut to whole ones: 37 gives 3. A time from 1 to
      // 9 tenths is shown as 1 second, so that 0 is left for a point with no closed time.
      const unsigned long tenths = p->closed_time.load();
      unsigned long seconds = tenths / 10;
      if (tenths != 0 && seconds == 0) seconds = 1;
      r.set_result(time_text(seconds), false);
    } else {
      // One mode holds a bit for closing and a bit for opening. The get answers for one of them;
      // the set replaces the whole mode.
      const std::uint32_t mode = alarm_mode(*p, key.c_str())->load();
      const std::uint32_t bit = is(argv[4], "close") ? gpio::fires_on_close : gpio::fires_on_open;
      r.set_result((mode & bit) != 0 ? 1 : 0);
    }
  }
  return true;
}

// Two layouts share this method: the general keys have their value in argv[2], the point keys have
// type, number and value in argv[2] to argv[4]. Each store follows the length check for its
// layout, so a short call changes nothing.
bool service::gpio_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "gpio_set_handler", 2)) return true;
  if (arena_.gpio == nullptr) {
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  gpio::service& io = *arena_.gpio;
  gpio::data& d = io.get_data();
  const std::string key = argv[1];
  // Must list each key of the chain below, whose last branch takes what is left for the email
  // text.
  const bool general = key == "sms-content" || key == "sms-include-hostname" || key == "sms-include-string" ||
                       key == "email-include-string" || key == "sms-predefined-string" ||
                       key == "email-predefined-string";
  if (general) {
    if (!check_argc_min(r, argc, argv, "gpio_set_handler", 3)) return true;
    char const* value = argv[2];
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
  // These are the keys that alarm_mode knows; they need a second value word.
  const bool action = key == "snmp" || key == "sms" || key == "dnp3" || key == "email";
  const bool known = action || key == "label" || key == "enabled" || key == "closed" || key == "default-state";
  // A short call of an unknown key is still an unknown key.
  if (!known && argc < 4) {
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "gpio_set_handler", 4)) return true;
  gpio::point* p = io.get_point(is(argv[2], "out") ? gpio::output : gpio::input, static_cast<int>(number(argv[3])));
  // Comes before the unknown-key answer: with four words or more, an unknown key on a missing
  // point gives -100, and on an existing point -10.
  if (p == nullptr) {
    r.set_result(NO_SUCH_POINT);
    return true;
  }
  if (!known) {
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  // An alarm action needs six words because argv[4] and argv[5] together make its new mode.
  if (!check_argc_min(r, argc, argv, "gpio_set_handler", action ? 6 : 5)) return true;
  char const* value = argv[4];
  // The last branch is reached only by the four alarm actions, as unknown keys have left above;
  // that is what keeps the mode pointer from being null.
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
