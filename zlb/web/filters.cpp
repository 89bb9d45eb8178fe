// The page texts' filter and formatters.
#include "zlb/web/filters.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace zt::qnv::web {

// Filters typed texts and turns stored values into page texts, keeping no state between calls.
// trim_and_filter walks a text once and asks valid_char about each byte, which combines ASCII-only
// class tests with this table for e-mail. The formatters write to the caller's buffer, return a
// string or, in allocate_env, hand over a new array.
const std::int32_t email_specials[22] = {'@', '!', '#', '$', '%', '&', '\'', '*', '+', '-', '/',
                                         '=', '?', '^', '_', '`', '{', '|', '}', '~', '.', -1};

namespace {

// The C library's classes on a byte, whatever the sign of char.
bool is_alnum(int c) { return c >= 0 && c <= 0x7f && std::isalnum(c); }
bool is_punct(int c) { return c >= 0 && c <= 0x7f && std::ispunct(c); }
bool is_space(int c) { return c >= 0 && c <= 0x7f && std::isspace(c); }

bool email_special(int c) {
  for (const std::int32_t* e = email_specials; *e != -1; ++e)
    if (*e == c) return true;
  return false;
}

}  // namespace

bool valid_char(int c, filter_types filter) {
  switch (filter) {
    case filter_name: return is_alnum(c) || c == '_' || c == '-' || c == '.';
    // The blank is the only white space taken, so a tab or line break inside a text is dropped.
    case filter_text: return is_alnum(c) || c == ' ' || (is_punct(c) && c != ';');
    case filter_email: return is_alnum(c) || email_special(c);
    default: return true;
  }
}

char* trim_and_filter(char* text, int max, filter_types filter) {
  if (text == nullptr) return text;
  if (max < 0) max = 0;
  // Without one of the three filters the text is only cut to max; leading white space stays.
  if (filter != filter_name && filter != filter_text && filter != filter_email) {
    if (std::strlen(text) > static_cast<std::size_t>(max)) text[max] = '\0';
    return text;
  }
  const bool one_word = filter == filter_name || filter == filter_email;
  int written = 0;
  // Writing in place works because written never passes read. For filter_name with max 8, "  ab!c
  // d" skips the blanks, drops '!' and stops at the blank after 'c', leaving "abc".
  for (char* read = text; *read != '\0' && written < max; ++read) {
    const int c = static_cast<unsigned char>(*read);
    if (is_space(c)) {
      if (written == 0) continue;
      if (one_word) break;
    }
    if (valid_char(c, filter)) text[written++] = *read;
  }
  text[written] = '\0';
  return text;
}

std::string tidy_ip(const zlb::tcpip::address& address) {
  return address.is_valid_and_nonzero() ? address.get_address_str() : std::string();
}

char* format_time(std::time_t t, char* buffer, std::size_t size) {
  // ctime_r may write 26 bytes, so a smaller buffer is returned untouched.
  if (buffer == nullptr || size < 26) return buffer;
  if (ctime_r(&t, buffer) == nullptr) buffer[0] = '\0';
  buffer[25] = '\0';
  return buffer;
}

int format_tod(std::time_t t, char* buffer, std::size_t size) {
  // tm counts months from 0 and years from 1900, hence the additions below.
  std::tm local{};
  localtime_r(&t, &local);
  return std::snprintf(buffer, size, "%02d:%02d:%02d %02d/%02d/%04d", local.tm_hour, local.tm_min, local.tm_sec,
                       local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
}

char* chew_whitespace(char* text) {
  while (*text != '\0' && is_space(static_cast<unsigned char>(*text))) ++text;
  return text;
}

char const* chew_whitespace(char const* text) { return chew_whitespace(const_cast<char*>(text)); }

char* allocate_env(char const* name, char const* value) {
  // The 2 is for '=' and the closing NUL: "A" and "1" need 4 bytes.
  const std::size_t size = std::strlen(name) + std::strlen(value) + 2;
  char* out = new char[size];
  std::snprintf(out, size, "%s=%s", name, value);
  return out;
}

// Text without a leading number counts as zero; "1" and "1" give 3, "0" and "1" give 2.
int make_gpio_state(char const* on_close, char const* on_open) {
  int state = 0;
  if (std::strtol(on_close, nullptr, 10) != 0) state |= 1;
  if (std::strtol(on_open, nullptr, 10) != 0) state |= 2;
  return state;
}

unsigned long uptime(std::time_t since) {
  const double seconds = std::difftime(zt::platform::current_clock().wall().tv_sec, since);
  // A start later than now, as after the clock was set back, gives 0 instead of converting a
  // negative number to unsigned.
  return seconds > 0 ? static_cast<unsigned long>(seconds) : 0;
}

}  // namespace zt::qnv::web
