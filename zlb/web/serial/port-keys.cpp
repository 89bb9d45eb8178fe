// The serial line's keys and the baud selection box.
#include "zlb/web/serial/port-keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zlb/serserver/bauds.h"
#include "zlb/web/arguments.h"

namespace zlb::web {

namespace {

using zt::qnv::web::check_argc_min;

// Answer codes of this unit. A get answers an unknown key with the number -1, a set with "-10", so
// a caller has to know which of the two it sent. An unknown counter name has its own code, "-100".
constexpr int UNKNOWN_GET_KEY = -1;
constexpr char const* UNKNOWN_SET_KEY = "-10";
constexpr char const* UNKNOWN_COUNTER = "-100";
constexpr char const* BAD_SELECTOR = "-3";
// Ascending, because the options appear in this order. The list limits just the box: setting
// "baud" asks get_baud() instead.
constexpr unsigned long SELECTOR_RATES[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

struct named_line {
  char const* name;
  unsigned long bit;
};
// Each name has one bit of the line-state word. The "backoff" key does not use these values: there
// dtr is 2, not 0x04.
constexpr named_line LINES[] = {{"rts", 0x01},    {"cts", 0x02},     {"dtr", 0x04},   {"dsr", 0x08},
                              {"dcd-in", 0x10}, {"dcd-out", 0x20}, {"ri-in", 0x40}, {"ri-out", 0x80}};

using zt::qnv::web::number;
using zt::qnv::web::is;

// Compares against ASCII ranges, so the locale has no say in what passes. An empty name is
// refused; the pointer must not be null.
bool plain_name(char const* name) {
  if (*name == '\0') return false;
  for (char const* p = name; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Stores value when it lies in the field's range and differs, marking the
// record.
void set_in_range(zlb::serial::async::port_data& d, int& field, unsigned long value,
                  zlb::configs::field_range range) {
  // The comparison is done in unsigned long before the cast to int, so a value too big for int is
  // dropped here instead of wrapping into the range. Both limits must be non-negative for the same
  // reason. The caller is not told that a value was dropped.
  if (value < static_cast<unsigned long>(range.min) || value > static_cast<unsigned long>(range.max) ||
      static_cast<unsigned long>(field) == value)
    return;
  field = static_cast<int>(value);
  d.changed = true;
}

}  // namespace

bool async_port_get(zlb::web::request& request, int argc, char const** argv, zlb::serial::async::port& port) {
  return async_port_get(request, argc, argv, port.data());
}

bool async_port_set(zlb::web::request& request, int argc, char const** argv, zlb::serial::async::port& port) {
  return async_port_set(request, argc, argv, port.data());
}

// Keys are compared in turn and the first match answers. "backoff", "counter" and "line-state"
// need a second word, so they check the count again before reading argv[1].
bool async_port_get(zlb::web::request& r, int argc, char const** argv, zlb::serial::async::port_data& d) {
  if (!check_argc_min(r, argc, argv, "async_port_get", 1)) return true;
  char const* key = argv[0];
  if (is(key, "name")) {
    r.set_result(d.name, true);
  } else if (is(key, "summary")) {
    // Parity 1 gives O, 2 gives E and anything else N. With speed 9600, 8 data bits, parity 0, 1
    // stop bit and flow 3 the summary reads "9600 8N1 HW SW", since flow 3 means both kinds.
    const char parity = d.parity == 1 ? 'O' : d.parity == 2 ? 'E' : 'N';
    char text[64];
    std::snprintf(text, sizeof text, "%d %d%c%d", static_cast<int>(d.speed), d.data_bits, parity, d.stop_bits);
    std::string s = text;
    if (d.flow == 1 || d.flow == 3) s += " HW";
    if (d.flow == 2 || d.flow == 3) s += " SW";
    r.set_result(s, true);
  } else if (is(key, "enabled")) {
    r.set_result(d.enabled ? 1 : 0);
  } else if (is(key, "running")) {
    r.set_result(d.running.load() ? 1 : 0);
  } else if (is(key, "baud")) {
    r.set_result(d.speed);
  } else if (is(key, "bits")) {
    r.set_result(d.data_bits);
  } else if (is(key, "stop")) {
    r.set_result(d.stop_bits);
  } else if (is(key, "parity")) {
    r.set_result(d.parity);
  } else if (is(key, "flow")) {
    r.set_result(d.flow);
  } else if (is(key, "rts-default")) {
    r.set_result(d.rts_idle ? 1 : 0);
  } else if (is(key, "dtr-default")) {
    r.set_result(d.dtr_idle ? 1 : 0);
  } else if (is(key, "backoff")) {
    if (!check_argc_min(r, argc, argv, "async_port_get", 2)) return true;
    // Bit 1 stands for rts; any other name reads bit 2. The set below packs its two values the
    // same way.
    const int bit = is(argv[1], "rts") ? 1 : 2;
    r.set_result((d.backoff_lines & bit) != 0 ? 1 : 0);
  } else if (is(key, "counter")) {
    if (!check_argc_min(r, argc, argv, "async_port_get", 2)) return true;
    char const* which = argv[1];
    if (is(which, "rx-bytes")) r.set_result(d.rx_bytes.load());
    else if (is(which, "tx-bytes")) r.set_result(d.tx_bytes.load());
    else if (is(which, "framing")) r.set_result(d.framing.load());
    else if (is(which, "overrun")) r.set_result(d.overrun.load());
    else if (is(which, "parity")) r.set_result(d.parity_errors.load());
    else if (is(which, "breaks")) r.set_result(d.breaks.load());
    else r.set_result(UNKNOWN_COUNTER, false);
  } else if (is(key, "line-state")) {
    if (!check_argc_min(r, argc, argv, "async_port_get", 2)) return true;
    // An unknown line name has bit 0, so it answers "0" just like a line that is down. With a
    // state of 0x05 "rts" and "dtr" answer "1".
    r.set_result((d.state.load() & line_bit(argv[1])) != 0 ? "1" : "0", false);
  } else if (is(key, "baud-selector")) {
    // Dropping the key moves the box's name to argv[0], where the selector expects it. The current
    // speed becomes the selected option.
    return make_baud_selector(r, argc - 1, argv + 1, static_cast<int>(d.speed));
  } else {
    r.set_result(UNKNOWN_GET_KEY);
  }
  return true;
}

bool async_port_set(zlb::web::request& r, int argc, char const** argv, zlb::serial::async::port_data& d) {
  if (!check_argc_min(r, argc, argv, "async_port_set", 1)) return true;
  char const* key = argv[0];
  // Must list the keys handled below and no others: the last branch takes whatever is left as
  // "backoff", so a key added here without a branch would overwrite backoff_lines. Checking the
  // key first also gives an unknown key "-10" even when its value is absent.
  static char const* const KEYS[] = {"enabled", "baud", "bits", "stop", "parity", "flow",
                                     "rts-default", "dtr-default", "backoff"};
  bool known = false;
  for (char const* k : KEYS) known = known || is(key, k);
  if (!known) {
    r.set_result(UNKNOWN_SET_KEY, false);
    return true;
  }
  const int needed = is(key, "backoff") ? 3 : 2;
  if (!check_argc_min(r, argc, argv, "async_port_set", needed)) return true;
  const unsigned long value = number(argv[1]);
  if (is(key, "enabled")) {
    // Values other than 0 and 1 are ignored, and repeating the present state does not mark the
    // record.
    if ((value == 1 && !d.enabled) || (value == 0 && d.enabled)) {
      d.enabled = value == 1;
      d.changed = true;
    }
  } else if (is(key, "baud")) {
    // Only a speed the line can be set to, never one it would refuse at open.
    const unsigned code = value > 0xFFFFFFFFUL ? 0 : zlb::serserver::get_baud(static_cast<unsigned>(value));
    // Code 0 means the speed is not supported. Values above 32 bits get it without a lookup, as
    // the cast would turn 4294976896 into 9600. Speed and code are stored together so that they
    // keep matching.
    if (value != 0 && code != 0 && value != d.speed) {
      d.speed = value;
      d.speed_code = code;
      d.changed = true;
    }
  } else if (is(key, "bits")) {
    set_in_range(d, d.data_bits, value, zlb::serial::async::DATA_BITS);
  } else if (is(key, "stop")) {
    set_in_range(d, d.stop_bits, value, zlb::serial::async::STOP_BITS);
  } else if (is(key, "parity")) {
    set_in_range(d, d.parity, value, zlb::serial::async::PARITIES);
  } else if (is(key, "flow")) {
    set_in_range(d, d.flow, value, zlb::serial::async::FLOWS);
  } else if (is(key, "rts-default") || is(key, "dtr-default")) {
    bool& flag = is(key, "rts-default") ? d.rts_idle : d.dtr_idle;
    if (value != (flag ? 1UL : 0UL)) d.changed = true;
    flag = value != 0;
  } else {
    // "1" and "1" store 3, "0" and "1" store 2.
    d.backoff_lines = (value != 0 ? 1 : 0) + (number(argv[2]) != 0 ? 2 : 0);
  }
  // Also reached when a value was out of range or unchanged: "0" does not mean that the record
  // changed.
  r.set_result("0", false);
  return true;
}

unsigned long line_bit(char const* name) {
  for (auto const& line : LINES)
    if (is(name, line.name)) return line.bit;
  return 0;
}

bool make_baud_selector(zlb::web::request& r, int argc, char const** argv, int current) {
  // The name goes into the HTML as it stands: only a plain one is taken.
  if (argc < 3 || argv == nullptr || !plain_name(argv[0])) {
    r.set_result(BAD_SELECTOR, false);
    return true;
  }
  // Without a fourth word the box is enabled.
  const bool enabled = argc == 3 || number(argv[3]) != 0;
  const unsigned long low = number(argv[1]);
  const unsigned long high = number(argv[2]);
  std::string box = std::string("<select name=") + argv[0] + " size=1";
  if (!enabled) box += " disabled";
  box += ">";
  // Both limits are inclusive: 9600 and 38400 offer 9600, 19200 and 38400. If the lowest exceeds
  // the highest, the box has no options.
  for (unsigned long rate : SELECTOR_RATES) {
    if (rate < low || rate > high) continue;
    const std::string text = std::to_string(rate);
    box += "<option value=\"" + text + "\"";
    // A negative current rate must not reach the cast, which would make it a huge number. If the
    // current rate is not among the options none is marked, and a browser then shows the first.
    if (current >= 0 && rate == static_cast<unsigned long>(current)) box += " selected";
    box += ">" + text;
  }
  box += "</select>";
  r.set_result(box, false);
  return true;
}

}  // namespace zlb::web
