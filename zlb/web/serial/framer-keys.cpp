// The basic and Modbus framers' keys. Floors and the basic framer's count
// of match characters are the records' own business when they are saved.
#include "zlb/web/serial/framer-keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zlb/web/arguments.h"

namespace zlb::web::serial {

namespace {

using zt::qnv::web::check_argc_min;
namespace zf = zlb::serial::filter;

// The same numbers as NO_PORT and REFUSED in controller.h, kept as text here; the two places must
// stay in step for pages to read one set of answers.
constexpr char const* UNKNOWN_KEY = "-10";
constexpr char const* REFUSED_TEXT = "-1";

using zt::qnv::web::is;
using zt::qnv::web::number;

// Maps a key to the record's own int, so get and set share one list and a key added here works in
// both. Null means the key is not a plain number; "debug" is a flag and handled by the callers.
int* basic_number(zf::basic_framer_data& d, char const* key) {
  if (is(key, "max-pkt-size")) return &d.max_packet;
  if (is(key, "threshold-size")) return &d.send_size;
  if (is(key, "timeout")) return &d.idle_ms;
  if (is(key, "match-type")) return &d.match_mode;
  if (is(key, "match-wait")) return &d.trailing;
  return nullptr;
}

// Indexes 0 and 1 are the only ones with a field, which must agree with MAX_MATCH_CHARS; any other
// gives null.
int* match_field(zf::basic_framer_data& d, unsigned long i) {
  return i == 0 ? &d.match1 : i == 1 ? &d.match2 : nullptr;
}

// A match character as a page types it: blanks first are skipped, nothing
// after them is none (-1), else one to two hexadecimal digits up to ff.
bool parse_match_char(char const* text, int& value) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '\0') {
    value = -1;
    return true;
  }
  unsigned long v = 0;
  // Each digit shifts the value by 16, so "0d" gives 0 and then 13. The bound is tested inside the
  // loop, so v cannot overflow: "1ff" goes 1, 31, 511 and is refused. A blank after the digits is
  // refused too.
  for (char const* p = text; *p; ++p) {
    const char c = *p;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    v = v * 16 + static_cast<unsigned long>(digit);
    if (v > 0xff) return false;
  }
  value = static_cast<int>(v);
  return true;
}

int* modbus_number(zf::modbus::data& d, char const* key) {
  if (is(key, "framing")) return &d.mode;
  if (is(key, "resp-timeout")) return &d.response_ms;
  if (is(key, "framing-timeout")) return &d.gap_ms;
  if (is(key, "retries")) return &d.retries;
  return nullptr;
}

}  // namespace

bool basic_framer_get(zlb::web::request& r, int argc, char const** argv, zf::basic_framer_data& d) {
  if (!check_argc_min(r, argc, argv, "basic_framer_get", 1)) return true;
  char const* key = argv[0];
  if (is(key, "match-char")) {
    if (!check_argc_min(r, argc, argv, "basic_framer_get", 2)) return true;
    int* field = match_field(d, number(argv[1]));
    if (field == nullptr) {
      r.set_result(REFUSED_TEXT, false);
    } else if (*field == -1) {
      // An unset character reads as empty text, which parse_match_char turns back into -1, so a
      // page can send back what it was shown.
      r.set_result("", false);
    } else {
      char text[16];
      // Two digits with a leading zero, so 13 reads "0d", the form the set key accepts.
      std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(*field));
      r.set_result(text, false);
    }
  } else if (is(key, "max-match-chars")) {
    r.set_result(MAX_MATCH_CHARS);
  } else if (int* field = basic_number(d, key)) {
    r.set_result(*field);
  } else if (is(key, "debug")) {
    r.set_result(d.trace ? 1 : 0);
  } else {
    r.set_result(UNKNOWN_KEY, false);
  }
  return true;
}

bool basic_framer_set(zlb::web::request& r, int argc, char const** argv, zf::basic_framer_data& d) {
  if (!check_argc_min(r, argc, argv, "basic_framer_set", 1)) return true;
  char const* key = argv[0];
  if (is(key, "match-char")) {
    // The third word must be present even to clear a character; it is then empty or blank.
    if (!check_argc_min(r, argc, argv, "basic_framer_set", 3)) return true;
    int* field = match_field(d, number(argv[1]));
    int value = -1;
    // The text is parsed into a local value first, so a bad index or bad text leaves the stored
    // character as it was.
    if (field == nullptr || !parse_match_char(argv[2], value)) {
      r.set_result(REFUSED_TEXT, false);
      return true;
    }
    *field = value;
    r.set_result("0", false);
    return true;
  }
  int* field = basic_number(d, key);
  // The key is recognised before its value is demanded, so an unknown key answers "-10" even when
  // no value follows.
  if (field == nullptr && !is(key, "debug")) {
    r.set_result(UNKNOWN_KEY, false);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "basic_framer_set", 2)) return true;
  const unsigned long value = number(argv[1]);
  // A null field can only mean "debug" at this point, where any non-zero number switches the trace
  // on.
  if (field != nullptr) *field = static_cast<int>(value);
  else d.trace = value != 0;
  r.set_result("0", false);
  return true;
}

bool modbus_framer_get(zlb::web::request& r, int argc, char const** argv, zf::modbus::data& d) {
  if (!check_argc_min(r, argc, argv, "modbus_framer_get", 1)) return true;
  // The same lookup serves the set function below, and the Modbus record's keys are all plain
  // numbers, so no key needs a case of its own.
  int* field = modbus_number(d, argv[0]);
  if (field == nullptr) r.set_result(UNKNOWN_KEY, false);
  else r.set_result(*field);
  return true;
}

bool modbus_framer_set(zlb::web::request& r, int argc, char const** argv, zf::modbus::data& d) {
  if (!check_argc_min(r, argc, argv, "modbus_framer_set", 1)) return true;
  int* field = modbus_number(d, argv[0]);
  if (field == nullptr) {
    r.set_result(UNKNOWN_KEY, false);
    return true;
  }
  // Demanded only once the key is known, and before argv[1] is read; on a short call the record
  // stays unchanged.
  if (!check_argc_min(r, argc, argv, "modbus_framer_set", 2)) return true;
  *field = static_cast<int>(number(argv[1]));
  r.set_result("0", false);
  return true;
}

}  // namespace zlb::web::serial
