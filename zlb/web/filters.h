// The filter every page setter passes a typed text through before storing
// it, and the small formatters that turn stored values back into page
// texts. Free functions without state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "zlb/tcpip/address.h"

namespace zt::qnv::web {

enum filter_types {
  filter_name = 0,   // letters, digits, '_', '-', '.'; the first word only
  filter_text = 1,   // letters, digits, the blank and punctuation but ';'
  filter_none = 2,   // anything; only the length is cut
  filter_email = 3,  // letters, digits and email_specials; the first word only
};

// The characters an address may hold besides letters and digits, ended by
// an entry with all bits set.
extern const std::int32_t email_specials[22];

// Whether the filter takes the character; every character for filter_none
// and for values that are no filter.
bool valid_char(int c, filter_types filter);
// In place: leading white space skipped, refused characters dropped, the
// scan ended at the max-th kept character (and, for the name and e-mail
// filters, at white space after the first kept one); returns text.
char* trim_and_filter(char* text, int max, filter_types filter);
// The dotted form of a valid, non-zero address; otherwise the empty text.
std::string tidy_ip(const zlb::tcpip::address& address);
// ctime_r's text of t into buffer (at least 26 bytes); byte 25 set to 0.
char* format_time(std::time_t t, char* buffer, std::size_t size);
// "HH:MM:SS DD/MM/YYYY" of t's local time; snprintf's result.
int format_tod(std::time_t t, char* buffer, std::size_t size);
// The first character of text that is not white space.
char* chew_whitespace(char* text);
char const* chew_whitespace(char const* text);
// "name=value" in a new array the caller deletes with delete[].
char* allocate_env(char const* name, char const* value);
// 1 when on_close is not zero, plus 2 when on_open is not zero.
int make_gpio_state(char const* on_close, char const* on_open);
// Whole seconds from the wall-clock time since to now.
unsigned long uptime(std::time_t since);

}  // namespace zt::qnv::web
