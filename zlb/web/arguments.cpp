// The argument checks and the argument dump of the page areas.
#include "zlb/web/arguments.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "zlb/log/outside-text.h"

namespace zt::qnv::web {

// The count checks let a fitting call pass untouched. On a misfit they start a line on standard
// output without ending it, leave print_argc_argv to add the words and the line end, and set a
// numeric answer on the request. The words are fetched through argument, so a null argv with a
// positive argc prints empty words. The number readers write no log line and set no answer, so
// their caller has to act on the result.
void print_argc_argv(int argc, char const** argv) {
  std::cout << '"';
  for (int i = 0; i < argc; ++i) {
    char const* word = argument(argc, argv, i);
    // The words are the page's, from outside: filtered before the log.
    std::cout << " '" << log::outside_text(word != nullptr ? word : "") << '\'';
  }
  std::cout << " \"" << std::endl;
}

bool check_argc_equal(zlb::web::request& request, int argc, char const** argv, char const* handler_name,
                      int expected) {
  if (argc == expected) return true;
  std::cout << "WEB: wrong number of parameters in " << handler_name << " (expecting " << expected << ") -";
  print_argc_argv(argc, argv);
  request.set_result(WRONG_ARGUMENT_COUNT);
  return false;
}

bool check_argc_min(zlb::web::request& request, int argc, char const** argv, char const* handler_name, int minimum) {
  if (argc >= minimum) return true;
  std::cout << "WEB: wrong number of parameters in " << handler_name << " (expecting at least " << minimum << ") -";
  print_argc_argv(argc, argv);
  request.set_result(TOO_FEW_ARGUMENTS);
  return false;
}

void print_unknown_argv_argc(zlb::web::request& request, int argc, char const** argv, char const* handler_name) {
  std::cout << "WEB: unknown parameter in " << handler_name << " -";
  print_argc_argv(argc, argv);
  request.set_result(UNKNOWN_ARGUMENT);
}

char const* argument(int argc, char const** argv, int i) {
  if (argv == nullptr || i < 0 || i >= argc) return nullptr;
  return argv[i];
}

bool is(char const* word, char const* name) { return word != nullptr && std::strcmp(word, name) == 0; }

unsigned long number(char const* text) { return text == nullptr ? 0 : std::strtoul(text, nullptr, 10); }

bool require_write_access(zlb::web::request& request) {
  if (request.access_allowed(zlb::acl::perm_write)) return true;
  request.set_result(ACCESS_DENIED, false);
  return false;
}

bool number_in_range(char const* text, long low, long high, long& out) {
  if (text == nullptr) return false;
  while (*text == ' ' || *text == '\t') ++text;
  // The sign is stepped over only to check that a digit follows; strtol still gets the text with
  // its sign. Without the check "-" or an empty text would convert to 0 and pass.
  char const* digits = (*text == '-' || *text == '+') ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // "80 " ends at the terminator and goes on to the range test; "80x" stops at the x and is
  // refused.
  if (*end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

bool number_in_range(char const* text, long low, long high, int& out) {
  long value = 0;
  // Bounds within int make the cast below lossless. A range wider than int refuses every text,
  // even "5".
  if (low < INT_MIN || high > INT_MAX || !number_in_range(text, low, high, value)) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace zt::qnv::web
