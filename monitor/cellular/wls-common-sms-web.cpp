// The "sms" keys of the cellular page area: the access and distribution
// lists, the forwarding and numbering flags and the command triggers.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "monitor/cellular/wls-3g-web.h"
#include "monitor/cellular/wls-common.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::WlsCommon::SMS {

namespace {

using zt::qnv::web::argument;
using zt::qnv::web::check_argc_min;

// Answers web requests that read or change the SMS service's settings, working from the argument
// list: argv[2] names the item, argv[3] is a list field, a flag's new value or a trigger's name,
// and an index or value follows where one is needed. List items go to the list_get and list_set
// templates, which hold the list's lock while they touch an entry; other items are service flags
// or trigger fields. Both handlers return true on every path, so a failure shows only in the
// result.
constexpr char const* GET_NAME = "wls_sms_get_handler";
constexpr char const* SET_NAME = "wls_sms_set_handler";
constexpr char const* NO_ENTRY = "-10";
constexpr char const* REFUSED = "-10";
constexpr char const* UNKNOWN_GET_FIELD = "-11";
constexpr char const* UNKNOWN_SET_FIELD = "-12";
constexpr char const* NO_TRIGGER = "-100";
constexpr char const* UNKNOWN_TRIGGER_FIELD = "-110";
constexpr int LABEL_MAX = 30;
constexpr int NUMBER_MAX = 30;
constexpr int KEYWORD_MAX = 80;

using zt::qnv::web::is;
using zt::qnv::web::number;

// Works on a copy because the filter gets a writable buffer; the result becomes a string of its
// own before the copy goes. text must not be null.
std::string filtered(char const* text, int max) {
  std::string copy = text;
  return zt::qnv::web::trim_and_filter(copy.data(), max, zt::qnv::web::filter_text);
}

// A typed number as the lists keep it: an optional "+" and digits, blanks
// and punctuation dropped; with the national prefix a leading "0" becomes
// "+61". False for any other character.
bool normalised_number(char const* text, bool australia, std::string& out) {
  const std::string cut = filtered(text, NUMBER_MAX);
  // The filter dropped what it refuses: the typed text must hold no more.
  for (auto const* p = reinterpret_cast<unsigned char const*>(text); *p != 0; ++p)
    if (std::iscntrl(*p) || std::isalpha(*p) || *p >= 0x80) return false;
  std::string digits;
  // A plus counts only in the very first place, so "+61 4" gives +614 while "04+1" is refused.
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const char c = cut[i];
    if (c >= '0' && c <= '9')
      digits += c;
    else if (c == '+' && i == 0)
      digits += c;
    else if (c == '+')
      return false;
  }
  // 0412345678 becomes +61412345678. A text without digits stays empty and still succeeds.
  if (australia && !digits.empty() && digits[0] == '0') digits = "+61" + digits.substr(1);
  out = digits;
  return true;
}

// Both lists share this reader. The first three fields concern the whole list and need no index,
// so they are answered before the check for a fifth argument; the caller has already made sure of
// argv[3].
template <typename Entry>
void list_get(zlb::web::request& r, config_vector<Entry>& list, int argc, char const** argv) {
  char const* what = argv[3];
  if (is(what, "size")) return r.set_result(list.size());
  if (is(what, "valid-count")) return r.set_result(list.valid());
  if (is(what, "add")) return r.set_result(list.add());
  if (!check_argc_min(r, argc, argv, GET_NAME, 5)) return;
  zlb::os::mutex_guard g(list.lock);
  const unsigned long index = number(argv[4]);
  // The index is compared before it is narrowed to int, so a huge one cannot wrap round to a real
  // entry. A null slot counts as no entry too.
  Entry* e = index < static_cast<unsigned long>(list.size()) ? list[static_cast<int>(index)] : nullptr;
  if (e == nullptr) return r.set_result(NO_ENTRY, false);
  if (is(what, "valid")) return r.set_result(e->in_use ? 1 : 0);
  if (is(what, "label")) return r.set_result(e->label, true);
  if (is(what, "number")) return r.set_result(e->number, true);
  // Decided at compile time: the branch not taken is not instantiated, so each entry type needs
  // only its own field.
  if constexpr (std::is_same_v<Entry, access_entry>) {
    if (is(what, "action")) return r.set_result(e->access);
  } else {
    if (is(what, "enabled")) return r.set_result(e->enabled ? 1 : 0);
  }
  r.set_result(UNKNOWN_GET_FIELD, false);
}

// Apart from a move, the checks run in a fixed order: field name, argument count, then the entry
// under the lock. An unknown field is therefore reported as such even when the index is bad as
// well.
template <typename Entry>
void list_set(zlb::web::request& r, Service& s, config_vector<Entry>& list, int argc, char const** argv) {
  char const* what = argv[3];
  if (is(what, "move")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 6)) return;
    list.move(static_cast<int>(std::strtol(argv[4], nullptr, 10)), static_cast<int>(std::strtol(argv[5], nullptr, 10)));
    return r.set_result(0);
  }
  constexpr bool access = std::is_same_v<Entry, access_entry>;
  const bool valued = is(what, "label") || is(what, "number") || (access ? is(what, "action") : is(what, "enabled"));
  const bool known = valued || is(what, "validate") || is(what, "rollback") || is(what, "delete");
  if (!known) return r.set_result(UNKNOWN_SET_FIELD, false);
  if (!check_argc_min(r, argc, argv, SET_NAME, valued ? 6 : 5)) return;
  zlb::os::mutex_guard g(list.lock);
  const unsigned long index = number(argv[4]);
  Entry* e = index < static_cast<unsigned long>(list.size()) ? list[static_cast<int>(index)] : nullptr;
  if (e == nullptr) return r.set_result(NO_ENTRY, false);
  if (is(what, "validate")) return r.set_result(e->validate() ? 1 : 0);
  if (is(what, "rollback")) {
    e->update();
    return r.set_result(0);
  }
  if (is(what, "delete")) {
    // Only the mark is cleared; the entry keeps its place, so the other indices do not shift here.
    e->in_use = false;
    return r.set_result(0);
  }
  char const* text = argv[5];
  if (is(what, "label")) {
    e->label = filtered(text, LABEL_MAX);
  } else if (is(what, "number")) {
    // Normalised into a local first, so a refused number leaves the stored one as it was.
    std::string n;
    if (!normalised_number(text, s.UseAustraliaSMSPrefix(), n)) return r.set_result(UNKNOWN_SET_FIELD, false);
    e->number = n;
  } else if constexpr (access) {
    e->access = static_cast<int>(std::strtol(text, nullptr, 10));
  } else {
    e->enabled = number(text) != 0;
  }
  r.set_result(0);
}

// Gives both handlers the same mapping from name to flag, as a pointer into the service. Null
// means the item is no flag, and the handlers go on to treat it as a trigger field.
bool* flag_of(Service& s, char const* item) {
  if (is(item, "forward-unmatched-email")) return &s.forward_email;
  if (is(item, "forward-unmatched-sms")) return &s.forward_sms;
  if (is(item, "forward-serial")) return &s.forward_serial_;
  if (is(item, "global-sequence-numbers")) return &s.sequence_numbers;
  return nullptr;
}

}  // namespace

// Tells which get requests change something: add on either list, since list_get then calls the
// list's add.
bool wls_sms_get_changes(int argc, char const** argv) {
  char const* list = argument(argc, argv, 2);
  return (is(list, "access") || is(list, "dist")) && is(argument(argc, argv, 3), "add");
}

bool wls_sms_get_handler(zlb::web::request& r, Service& s, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
  char const* item = argv[2];
  if (is(item, "access") || is(item, "dist")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
    if (is(item, "access")) {
      if (is(argv[3], "policy")) {
        r.set_result(s.default_policy() ? 1 : 0);
        return true;
      }
      list_get(r, s.access_list(), argc, argv);
    } else {
      list_get(r, s.distribution_list(), argc, argv);
    }
    return true;
  }
  // A flag needs no fourth argument, so it is tried before the check that the trigger fields need.
  if (bool* f = flag_of(s, item)) {
    r.set_result(*f ? 1 : 0);
    return true;
  }
  if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
  trigger* t = s.get_trigger(argv[3]);
  if (t == nullptr)
    r.set_result(NO_TRIGGER, false);
  else if (is(item, "enabled"))
    r.set_result(t->enabled ? 1 : 0);
  else if (is(item, "match"))
    r.set_result(static_cast<int>(t->mode));
  else if (is(item, "trigger"))
    r.set_result(t->keyword, true);
  else if (is(item, "match-locked"))
    r.set_result(t->locked() ? 1 : 0);
  else
    r.set_result(UNKNOWN_TRIGGER_FIELD, false);
  return true;
}

bool wls_sms_set_handler(zlb::web::request& r, Service& s, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return true;
  char const* item = argv[2];
  if (is(item, "access") || is(item, "dist")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return true;
    if (is(item, "access") && is(argv[3], "policy")) {
      if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return true;
      s.set_default_policy(number(argv[4]) != 0);
      return true;
    }
    if (is(item, "access"))
      list_set(r, s, s.access_list(), argc, argv);
    else
      list_set(r, s, s.distribution_list(), argc, argv);
    return true;
  }
  if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return true;
  if (bool* f = flag_of(s, item)) {
    *f = number(argv[3]) != 0;
    r.set_result(0);
    return true;
  }
  trigger* t = s.get_trigger(argv[3]);
  if (t == nullptr) {
    r.set_result(NO_TRIGGER, false);
    return true;
  }
  // match-locked can be read but not set, so here it ends up with the unknown fields.
  const bool valued = is(item, "enabled") || is(item, "match") || is(item, "trigger");
  if (!valued) {
    r.set_result(UNKNOWN_TRIGGER_FIELD, false);
    return true;
  }
  if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return true;
  char const* value = argv[4];
  if (is(item, "enabled")) {
    t->enabled = number(value) != 0;
  } else if (is(item, "match")) {
    // A mode out of range would never match, and a locked trigger keeps its own.
    const unsigned long mode = number(value);
    // Compared while still an unsigned long, before the cast to the enum. Sending a locked trigger
    // its present mode passes and changes nothing.
    if (mode > static_cast<unsigned long>(trigger::MODES.max) || (t->locked() && mode != static_cast<unsigned long>(t->mode))) {
      r.set_result(REFUSED, false);
      return true;
    }
    t->mode = static_cast<trigger::matches>(mode);
  } else {
    t->keyword = filtered(value, KEYWORD_MAX);
  }
  r.set_result(0);
  return true;
}

}  // namespace zt::qnv::WlsCommon::SMS
