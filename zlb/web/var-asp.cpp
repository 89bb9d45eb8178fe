// The page function library.
#include "zlb/web/var-asp.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zlb/os/error.h"
#include "zlb/web/request.h"
#include "zlb/web/server.h"
#include "zlb/webserver/ws/asp.h"
#include "zlb/webserver/ws/handler.h"

namespace zlb::web {

namespace {

// Implements the functions that pages call by name to read variables, build form controls, compute
// and include other pages. insert() binds each name to a handler, which gets the request and its
// text arguments and answers through set_result. Option lists are parsed by options_of and values
// written into controls are encoded by strict_process, so the selection controls share one set of
// rules. Handlers that check write permission return plain text instead of a control when it is
// missing. Returning true lets the page go on; only varInclude returns false, which ends the page
// with an error block.
constexpr unsigned long TOO_FEW_ARGUMENTS = 0xdeadbeefUL;
// Kept distinct from the code above so that a page author can tell a missing operand from a
// missing start value. Pages see both in decimal, this one as 3735936685.
constexpr unsigned long TOO_FEW_OPERANDS = 0xdeaddeadUL;

struct option {
  std::string key;
  std::string text;
};

// Entries of key ':' text, joined by sep; one without ':' ends the list.
std::vector<option> options_of(char const* list, char sep) {
  // The colon is searched only up to the end of the current entry, so "bad,2:On" stops at "bad"
  // and does not borrow the colon of the next entry. The first colon splits the entry: "1:a:b"
  // gives key "1" and text "a:b". An empty list gives no entries, and an empty separator makes the
  // whole list one entry.
  std::vector<option> out;
  char const* p = list;
  for (;;) {
    char const* end = sep != '\0' ? std::strchr(p, sep) : nullptr;
    if (end == nullptr) end = p + std::strlen(p);
    char const* colon = static_cast<char const*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
    if (colon == nullptr) break;
    out.push_back({std::string(p, colon), std::string(colon + 1, end)});
    if (*end == '\0') break;
    p = end + 1;
  }
  return out;
}

// The value when the whole text is a number (the empty text is 0).
bool whole_number(char const* text, int base, unsigned long& value) {
  // value is set even when the result is false: "2x" leaves 2 there, which varEnum prints in its
  // error text. Base 0 takes the base from the prefix, so "0x10" is 16 and "010" is 8.
  char* end = nullptr;
  value = std::strtoul(text, &end, base);
  return end != nullptr && *end == '\0';
}

// Unlike whole_number this accepts trailing text, and a key without digits counts as 0.
unsigned long key_number(std::string const& key) { return std::strtoul(key.c_str(), nullptr, 0); }

std::string encoded(std::string text) {
  strict_process(text);
  return text;
}

// Text that is not a number, including the empty text, also counts as zero here, so it disables a
// control.
bool decimal_zero(char const* text) { return std::strtol(text, nullptr, 10) == 0; }
bool decimal_one(char const* text) { return std::strtol(text, nullptr, 10) == 1; }

bool bad_args(request& req) {
  // Returns true so that the page continues with this text in place of the control.
  req.set_result("Bad Args", true);
  return true;
}

// "<select name=N[ disabled] size="1"[ ATTRS]>"
std::string select_open(int argc, char const** argv) {
  std::string html = std::string("<select name=") + argv[0];
  // Only the first character is tested, so "01" disables the list as well, while an empty argument
  // leaves it enabled.
  if (argv[1][0] == '0') html += " disabled";
  html += " size=\"1\"";
  if (argc >= 5) html += std::string(" ") + argv[4];
  return html + ">";
}

// A numbered selection list; keys read with base 0, the value with base.
std::string numbered_select(int argc, char const** argv, int base) {
  std::string html = select_open(argc, argv);
  unsigned long value;
  // A value that is not wholly a number gives a list with no options at all. With base 10 that
  // includes "0x2", which base 0 reads as 2.
  if (whole_number(argv[2], base, value)) {
    for (const option& o : options_of(argv[3], ',')) {
      html += "<option value=" + encoded(o.key);
      // There is no stop at the first match: keys that are equal as numbers, such as 1 and 0x1,
      // are all marked selected.
      if (key_number(o.key) == value) html += " selected";
      html += ">" + encoded(o.text);
    }
  }
  return html + "</select>";
}

}  // namespace

void strict_process(std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that 0xe9 gives 233 and not a negative number. Spaces,
  // quotes and angle brackets all become numeric entities, which lets callers put the result in an
  // attribute without quotes. Since the output consists only of characters that are kept, encoding
  // a text twice changes nothing.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '&' ||
                       c == '#' || c == ';';
    if (plain)
      out += static_cast<char>(c);
    else
      out += "&#" + std::to_string(c) + ";";
  }
  text.swap(out);
}

void var_asp::insert(server& s) {
  struct entry {
    char const* name;
    bool (var_asp::*handler)(request&, int, char const**);
  };
  // FUNCTIONS must equal the number of rows. Extra rows do not compile, but missing ones would
  // leave null names and handlers that the loops below still register.
  static const entry table[FUNCTIONS] = {
      {"varCheck", &var_asp::var_check_handler},       {"varGet", &var_asp::var_get_handler},
      {"varSet", &var_asp::var_set_handler},           {"varDelete", &var_asp::var_delete_handler},
      {"varEnum", &var_asp::var_enum_handler},         {"varSelector", &var_asp::var_selector_handler},
      {"secSelector", &var_asp::sec_selector_handler}, {"txtSelector", &var_asp::text_selector_handler},
      {"secCheckbox", &var_asp::sec_checkbox_handler}, {"secTextbox", &var_asp::sec_textbox_handler},
      {"secTextarea", &var_asp::sec_textarea_handler}, {"varLogic", &var_asp::var_logic_handler},
      {"varSystem", &var_asp::var_system_handler},     {"varInclude", &var_asp::var_include_handler},
      {"varLib", &var_asp::var_lib_handler},           {"varDelim", &var_asp::var_delim_handler},
  };
  for (int i = 0; i < FUNCTIONS; ++i) functions_[i] = std::make_unique<asp<var_asp>>(s, *this, table[i].handler);
  for (int i = 0; i < FUNCTIONS; ++i) s.insert(*functions_[i], table[i].name);
}

// --- variables ---------------------------------------------------------------

bool var_asp::var_check_handler(request& req, int argc, char const** argv) {
  // Starting from argc > 0 makes a call without arguments answer 0. The loop stops at the first
  // variable that is missing.
  bool all = argc > 0;
  for (int i = 0; i < argc && all; ++i) all = req.test_var(argv[i]);
  req.set_result(all ? "1" : "0", true);
  return true;
}

bool var_asp::var_get_handler(request& req, int argc, char const** argv) {
  if (argc < 1) {
    req.set_result("bad args", false);
    return true;
  }
  // The null default separates a missing variable from an empty one: the empty one is returned as
  // empty text, the missing one as "bad var".
  char const* value = req.engine_request() ? websGetVar(req.engine_request(), argv[0], nullptr) : nullptr;
  req.set_result(value ? value : "bad var", false);
  return true;
}

bool var_asp::var_set_handler(request& req, int argc, char const** argv) {
  // 0 means success here and 1 a wrong number of arguments, the reverse of varDelete, where 1 is
  // the normal answer.
  if (argc != 2) {
    req.set_result("1", true);
    return true;
  }
  req.set_var(argv[0], argv[1]);
  req.set_result("0", true);
  return true;
}

bool var_asp::var_delete_handler(request& req, int argc, char const** argv) {
  if (argc < 1) {
    req.set_result("bad args", true);
    return true;
  }
  // The answer does not depend on whether the variable existed.
  if (req.engine_request()) websDeleteVar(req.engine_request(), argv[0]);
  req.set_result("1", true);
  return true;
}

bool var_asp::var_enum_handler(request& req, int argc, char const** argv) {
  if (argc < 2) return bad_args(req);
  const char sep = argc >= 3 ? argv[2][0] : ',';
  unsigned long value;
  if (whole_number(argv[0], 0, value)) {
    for (const option& o : options_of(argv[1], sep)) {
      if (key_number(o.key) == value) {
        req.set_result(o.text, false);
        return true;
      }
    }
  }
  // Reached both for a malformed value and for one without a matching key; the number is what
  // could be parsed, so "2x" prints 2.
  req.set_result(std::to_string(value) + " (enum error)", false);
  return true;
}

// --- controls ----------------------------------------------------------------

bool var_asp::var_selector_handler(request& req, int argc, char const** argv) {
  if (argc < 4) return bad_args(req);
  req.set_result(numbered_select(argc, argv, 10), false);
  return true;
}

bool var_asp::sec_selector_handler(request& req, int argc, char const** argv) {
  if (argc < 4) return bad_args(req);
  // An account that may write gets the whole list. Otherwise only the text of the first matching
  // key is shown, and the result stays empty when no key matches.
  if (req.access_allowed(zlb::acl::perm_write)) {
    req.set_result(numbered_select(argc, argv, 0), false);
    return true;
  }
  std::string shown;
  unsigned long value;
  if (whole_number(argv[2], 0, value)) {
    for (const option& o : options_of(argv[3], ',')) {
      if (key_number(o.key) == value) {
        shown = encoded(o.text);
        break;
      }
    }
  }
  req.set_result(shown, false);
  return true;
}

bool var_asp::text_selector_handler(request& req, int argc, char const** argv) {
  if (argc < 4) return bad_args(req);
  // The separator is the sixth argument, after the attributes, so a page that wants its own
  // separator must pass attributes too, even if empty.
  const char sep = argc >= 6 ? argv[5][0] : ',';
  const std::string value = argv[2];
  const std::vector<option> entries = options_of(argv[3], sep);
  if (req.access_allowed(zlb::acl::perm_write)) {
    std::string html = select_open(argc, argv);
    for (const option& o : entries) {
      html += "<option value='" + encoded(o.key) + "'";
      if (value == o.key) html += " selected";
      html += ">" + encoded(o.text);
    }
    req.set_result(html + "</select>", false);
    return true;
  }
  // Read-only, a key matches when the value begins with it.
  std::string shown;
  for (const option& o : entries) {
    // The comparison covers the length of the key, so "ab" matches the key "a", but "a" does not
    // match "ab". The first match wins, which makes the order of the list matter.
    if (value.compare(0, o.key.size(), o.key) == 0) {
      shown = encoded(o.text);
      break;
    }
  }
  req.set_result(shown, false);
  return true;
}

bool var_asp::sec_checkbox_handler(request& req, int argc, char const** argv) {
  if (argc < 4) return bad_args(req);
  if (!req.access_allowed(zlb::acl::perm_write)) {
    // The read-only form shows an x only for a state that parses as 1; the name, the value and the
    // attributes are not used.
    req.set_result(decimal_one(argv[3]) ? "x" : "", false);
    return true;
  }
  std::string html = std::string("<input type=checkbox") + " name=" + argv[0];
  if (decimal_zero(argv[1])) html += " disabled";
  html += " value=" + encoded(argv[2]);
  if (decimal_one(argv[3])) html += " checked ";
  if (argc >= 5) html += std::string(" ") + argv[4];
  req.set_result(html + ">", false);
  return true;
}

bool var_asp::sec_textbox_handler(request& req, int argc, char const** argv) {
  if (argc < 5) return bad_args(req);
  if (!req.access_allowed(zlb::acl::perm_write)) {
    // Encoding has already removed the angle brackets, so the escaping that set_result is asked
    // for finds nothing more to change: "a b" is shown as a&#32;b.
    req.set_result(encoded(argv[2]), true);
    return true;
  }
  std::string html = std::string("<input type=text") + " name=" + argv[0];
  if (decimal_zero(argv[1])) html += " disabled";
  html += " value=\"" + encoded(argv[2]) + "\"";
  html += std::string(" size=") + argv[3] + " maxlength=" + argv[4];
  // No space is added here, unlike in the other controls, so the page must begin the attributes
  // with one, as in ' id=q'.
  if (argc >= 6) html += argv[5];
  req.set_result(html + ">", false);
  return true;
}

bool var_asp::sec_textarea_handler(request& req, int argc, char const** argv) {
  if (argc < 5) return bad_args(req);
  if (!req.access_allowed(zlb::acl::perm_write)) {
    // The text is not encoded beforehand, so the escaping asked for by the second argument is what
    // turns its angle brackets into entities.
    req.set_result(argv[2], true);
    return true;
  }
  std::string html = std::string("<textarea") + " name=" + argv[0];
  if (decimal_zero(argv[1])) html += " disabled";
  html += std::string(" cols=") + argv[3] + " rows=" + argv[4];
  if (argc >= 6) html += std::string(" ") + argv[5];
  // The text can't close the area: its angle brackets go as entities.
  html += " >" + angle_entities(argv[2]) + "</textarea>";
  req.set_result(html, false);
  return true;
}

// --- numbers, strings, includes -----------------------------------------------

bool var_asp::var_logic_handler(request& req, int argc, char const** argv) {
  if (argc < 2) {
    req.set_result(TOO_FEW_ARGUMENTS);
    return true;
  }
  const std::string ops = argv[0];
  // Each operator except ~ takes one operand. Checking the count before the loop keeps the reads
  // of argv[next++] within argc: "&|" needs two operands after the start value, so four arguments
  // in all.
  int needed = 0;
  for (char c : ops)
    if (c != '~') ++needed;
  if (needed > argc - 2) {
    req.set_result(TOO_FEW_OPERANDS);
    return true;
  }
  // Arithmetic is done in 32 bits whatever the width of unsigned long, so ~ of 0 is 4294967295.
  // Operators apply strictly from left to right, without precedence: "&|" on 12, 10 and 3 computes
  // (12 & 10) | 3, which is 11.
  auto acc = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0));
  int next = 2;
  for (char c : ops) {
    if (c == '~') {
      acc = ~acc;
      continue;
    }
    const auto operand = static_cast<std::uint32_t>(std::strtoul(argv[next++], nullptr, 0));
    // An unknown operator character uses up its operand and leaves the accumulator unchanged.
    if (c == '&') acc &= operand;
    if (c == '|') acc |= operand;
    if (c == '^') acc ^= operand;
  }
  req.set_result(static_cast<unsigned long>(acc));
  return true;
}

bool var_asp::var_system_handler(request& req, int, char const**) {
  req.set_result("posix", true);
  return true;
}

bool var_asp::var_include_handler(request& req, int argc, char const** argv) {
  websRec* wp = req.engine_request();
  if (argc < 1 || wp == nullptr) return true;
  // Relative names are taken from the current page's directory; either way
  // the page must lie inside the web root.
  const std::string root = websGetDefaultDir();
  std::string base = "/";
  if (argv[0][0] != '/') {
    const std::string local = websGetRequestLpath(wp) ? websGetRequestLpath(wp) : "";
    // Keeps the directory part below the root, with both slashes. With root "/www" and page
    // "/www/a/b.asp", the last slash is at 6, so 6 + 1 - 4 = 3 characters from position 4 give
    // "/a/". If the page's path is unknown or does not begin with the root, the base stays "/".
    if (local.compare(0, root.size(), root) == 0 && local.size() > root.size())
      base = local.substr(root.size(), local.rfind('/') + 1 - root.size());
  }
  const std::string wanted = (argv[0][0] == '/' ? std::string() : base) + argv[0];
  std::vector<char> canonical(wanted.size() + 2);
  // Folding the name before it is joined to the root is what keeps ".." from climbing out:
  // "/../x.asp" becomes "/x.asp". When folding fails, the raw name serves only for the messages
  // below.
  const bool inside = websCanonicalPath(wanted.c_str(), canonical.data()) == 0;
  const std::string path = inside ? root + canonical.data() : root + wanted;
  // Checked before the file is opened, so a page that includes itself stops here instead of
  // recursing without end.
  if (websAspNesting() >= WEBS_ASP_MAX_NESTING) {
    req.out() << "varInclude: " << path << ": pages nested too deeply" << std::endl;
    return false;
  }
  // This code stays in place when the name could not be folded; the branches below replace it for
  // a directory or a failed open.
  int err = EACCES;
  if (inside && !websPageIsDirectory(path.c_str())) {
    if (websPageOpen(wp, path.c_str(), canonical.data(), O_RDONLY, 0666) >= 0) {
      // websAspRequest takes a writable buffer, so it gets a copy of the path. A negative result
      // from the included page makes this include fail too, which ends the outer page as well.
      std::string local = path;
      return websAspRequest(wp, local.data()) >= 0;
    }
    // Saved at once, before the output below can change errno.
    err = errno;
  } else if (inside) {
    err = EISDIR;
  }
  req.out() << "varInclude: failed to open " << path << ": " << zlb::os::system_error_text(err) << std::endl;
  return false;
}

bool var_asp::var_lib_handler(request& req, int argc, char const** argv) {
  if (argc < 1) return true;
  // An unknown function name sets no result and still lets the page continue.
  const std::string fn = argv[0];
  if (fn == "strncmp") {
    if (argc < 4)
      req.set_result("Bag args", true);
    else
      req.set_result(std::strncmp(argv[1], argv[2], static_cast<std::size_t>(std::atoi(argv[3]))));
  } else if (fn == "strstr") {
    if (argc < 3)
      req.set_result("Bag args", true);
    else
      req.set_result(std::strstr(argv[1], argv[2]) != nullptr ? 1 : 0);
  } else if (fn == "tolower") {
    if (argc < 2) {
      req.set_result("Bag args", true);
    } else {
      std::string text = argv[1];
      // The cast is needed because tolower is undefined for negative values other than EOF, which
      // bytes above 127 would be where char is signed.
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.set_result(text, true);
    }
  }
  return true;
}

bool var_asp::var_delim_handler(request& req, int argc, char const** argv) {
  // The escaping done by set_result is the whole function: '<b>' comes back as &lt;b&gt;.
  if (argc >= 1) req.set_result(argv[0], true);
  return true;
}

}  // namespace zlb::web
