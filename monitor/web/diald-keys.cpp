// The dial-on-demand keys: the controller's settings (the redial times are
// shown and typed in minutes, kept in seconds), its state while it follows
// the running diald, and start, stop and reset without waiting.
#include "monitor/web/diald-keys.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/network/diald-manager.h"
#include "zlb/web/arguments.h"

namespace zt::qnv::web {

namespace {

// Reads and changes the dial-on-demand settings and starts, stops or resets the controller, all
// through the manager passed in. The key is the first word and a new value the second. Live state
// is asked of the manager by its methods, while the settings are read and written directly under
// its lock. Both handlers return 1 on every path, so success or refusal shows only in the result
// set on the request.
constexpr char const* GET_NAME = "diald_get_handler";
constexpr char const* SET_NAME = "diald_set_handler";
constexpr int UNKNOWN_KEY = -20;

int signed_number(char const* text) {
  // Goes through unsigned so that a minus sign survives: "-5" wraps in strtoul, its low 32 bits
  // are 4294967291, and as an int that is -5 again. Text without leading digits gives 0.
  return static_cast<int>(static_cast<unsigned>(std::strtoul(text, nullptr, 10)));
}

// diald's state while the controller follows it, else offline.
diald::diald_state shown_state(diald::manager& m) {
  // Outside monitoring, the manager's dial state is not consulted, so the page is not shown one
  // left from an earlier run.
  return m.get_process_state() == diald::PROCESS_MONITORING ? m.get_dial_state() : diald::STATE_DOWN;
}

}  // namespace

int diald_get_handler(diald::manager& m, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 1)) return 1;
  char const* key = argv[0];
  // These first keys go through the manager's methods and are answered before this handler takes
  // the lock.
  if (is(key, "state")) {
    r.set_result(shown_state(m));
  } else if (is(key, "state-desc")) {
    r.set_result(diald::diald_state_description(shown_state(m)), true);
  } else if (is(key, "last-result")) {
    r.set_result(m.get_last_result(), true);
  } else if (is(key, "can-start")) {
    r.set_result(m.can_start() ? 1 : 0);
  } else if (is(key, "can-stop")) {
    r.set_result(m.is_running() ? 1 : 0);
  } else {
    zlb::os::mutex_guard g(m.get_lock());
    // A reference, not a copy, so it may be used only while the guard above lives. Number text
    // that was never set is shown as an empty string. Seconds are divided by whole minutes: 300
    // shows as 5, and 90 would show as 1.
    diald::data& s = m.settings;
    if (is(key, "mode"))
      r.set_result(s.mode);
    else if (is(key, "nums"))
      r.set_result(s.numbers.peek() != nullptr ? s.numbers.peek() : "", true);
    else if (is(key, "idle-minute"))
      r.set_result(s.idle_minutes);
    else if (is(key, "max-attempts"))
      r.set_result(s.max_attempts);
    else if (is(key, "min-good-connect-time-minute"))
      r.set_result(s.min_good_minutes);
    else if (is(key, "time-redials-minute"))
      r.set_result(s.redial_seconds / 60);
    else if (is(key, "backoff-time-redials-minute"))
      r.set_result(s.backoff_seconds / 60);
    else if (is(key, "dialing-timeout-second"))
      r.set_result(s.dial_timeout);
    else if (is(key, "debug"))
      r.set_result(s.debug ? 1 : 0);
    else
      r.set_result(UNKNOWN_KEY);
  }
  return 1;
}

// Checks come in a fixed order: actions, known key, presence of a value, then the value itself. A
// refused request thus changes no setting.
int diald_set_handler(diald::manager& m, zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 1)) return 1;
  char const* key = argv[0];
  // The actions take no value and never wait for the modem.
  if (is(key, "reset")) {
    m.reset(false);
    r.set_result(0);
    return 1;
  }
  if (is(key, "start")) {
    m.start();
    r.set_result(0);
    return 1;
  }
  if (is(key, "stop")) {
    m.stop(false);
    r.set_result(0);
    return 1;
  }
  // Must list exactly the keys assigned below. A key missing here is refused before its branch is
  // reached, and one without a branch would end in the last else and change the debug flag.
  static char const* const VALUED[] = {"mode",          "nums",
                                       "idle-minute",   "max-attempts",
                                       "min-good-connect-time-minute", "time-redials-minute",
                                       "backoff-time-redials-minute",  "dialing-timeout-second",
                                       "debug"};
  bool known = false;
  for (char const* k : VALUED) known = known || is(key, k);
  // Tested before a value is demanded, so an unknown key gets this code even when it comes alone.
  if (!known) {
    r.set_result(UNKNOWN_KEY);
    return 1;
  }
  if (!check_argc_min(r, argc, argv, SET_NAME, 2)) return 1;
  char const* value = argv[1];
  // The numbers reach diald's dial script: dial characters only.
  if (is(key, "nums") && !diald::valid_phone_list(value)) {
    // A refused list gets the same code as an unknown key, and the stored numbers stay as they
    // were.
    r.set_result(UNKNOWN_KEY);
    return 1;
  }
  // Converted for every key, though "nums" stores the text itself and does not use the number.
  const int n = signed_number(value);
  zlb::os::mutex_guard g(m.get_lock());
  // Redial times typed in minutes are multiplied here, so 5 is kept as 300 and the reading handler
  // shows 5 again. The other times are stored as typed.
  diald::data& s = m.settings;
  if (is(key, "mode"))
    s.mode = n;
  else if (is(key, "nums"))
    s.numbers.set(value);
  else if (is(key, "idle-minute"))
    s.idle_minutes = n;
  else if (is(key, "max-attempts"))
    s.max_attempts = n;
  else if (is(key, "min-good-connect-time-minute"))
    s.min_good_minutes = n;
  else if (is(key, "time-redials-minute"))
    s.redial_seconds = n * 60;
  else if (is(key, "backoff-time-redials-minute"))
    s.backoff_seconds = n * 60;
  else if (is(key, "dialing-timeout-second"))
    s.dial_timeout = n;
  else
    s.debug = n != 0;
  r.set_result(0);
  return 1;
}

}  // namespace zt::qnv::web
