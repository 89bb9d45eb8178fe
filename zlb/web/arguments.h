// The argument checks of every page area's handler: the call's argument count
// against what the key needs, the log line and the shared answer when it does
// not fit, and one bounds-checked accessor for the words of a call.
#pragma once

#include "zlb/web/request.h"

namespace zt::qnv::web {

// The answers the checks give.
inline constexpr int TOO_FEW_ARGUMENTS = -122;
inline constexpr int WRONG_ARGUMENT_COUNT = -123;
inline constexpr int UNKNOWN_ARGUMENT = -124;
// The answer of a call that lacks the rights it needs.
inline constexpr char const* ACCESS_DENIED = "Access denied";

// True when argc is expected; otherwise "WEB: wrong number of parameters in
// <name> (expecting <n>) -" and the dump, the answer "-123", false.
bool check_argc_equal(zlb::web::request& request, int argc, char const** argv, char const* handler_name,
                      int expected);
// True when argc is at least minimum; otherwise the same line with
// "(expecting at least <n>)", the answer "-122", false.
bool check_argc_min(zlb::web::request& request, int argc, char const** argv, char const* handler_name, int minimum);
// "WEB: unknown parameter in <name> -" and the dump; the answer "-124".
void print_unknown_argv_argc(zlb::web::request& request, int argc, char const** argv, char const* handler_name);
// The dump: a double quote, " 'word'" for every argument, a blank, a double
// quote and the end of the line, on standard output.
void print_argc_argv(int argc, char const** argv);

// The word at index i of a call, or null past its end (or for a missing
// word): no handler reads beyond the arguments it was given.
char const* argument(int argc, char const** argv, int i);

// Whether a word of a call is name; a missing word (null) is none.
bool is(char const* word, char const* name);
// A word of a call read as strtoul reads a decimal number: what follows the
// digits is ignored, a text without digits is 0, and so is a missing word.
unsigned long number(char const* text);

// A number a page gives for a setting whose program or protocol takes only
// low to high: decimal digits with an optional sign, blanks around them
// allowed. True and the value in out when it reads whole and lies in the
// range; false otherwise, out untouched (a text without digits, "-1" read
// as all ones, 4294967295 for a 32-bit field are all refused).
bool number_in_range(char const* text, long low, long high, long& out);
bool number_in_range(char const* text, long low, long high, int& out);

// True when the request may write; otherwise the answer "Access denied" and
// false. For read keys that change state or show what only a writer may
// see.
bool require_write_access(zlb::web::request& request);

}  // namespace zt::qnv::web
