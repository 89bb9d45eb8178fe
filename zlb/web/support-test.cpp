// The page areas' argument checks (their log lines and answers) and the
// text filter with its formatters, on the edge cases a page can send.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::web {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// These tests drive the argument checks and text helpers with fixed inputs and compare the whole
// result. An argument check has two visible effects, a log line on standard output and an answer
// on the request, so those tests capture the output around the call and then read the answer back.
// The filter tests run tables of input, limit and filter through one helper. The formatter tests
// compare exact strings, and the time test switches the process's zone and puts it back at the
// end.
TEST(argument_checks, short_and_wrong_counts_log_the_call_and_answer_their_code) {
  // Each row passes only the first argc of these words, so a log line that names a later word
  // would show a read past the count.
  char const* words[] = {"a", "b", "it's"};
  struct {
    const char* what;
    int argc;
    bool (*check)(zlb::web::request&, int, char const**, char const*, int);
    int wanted;
    bool passes;
    const char* line;
    // "(none)" is what the request reads back when a check passes and gives no answer.
    const char* result;
  } cases[] = {
      {"min short", 2, check_argc_min, 3, false,
       "WEB: wrong number of parameters in h (expecting at least 3) -\" 'a' 'b' \"\n", "-122"},
      {"min met", 3, check_argc_min, 3, true, "", "(none)"},
      {"min of none", 0, check_argc_min, 1, false,
       "WEB: wrong number of parameters in h (expecting at least 1) -\" \"\n", "-122"},
      {"equal over", 3, check_argc_equal, 2, false,
       "WEB: wrong number of parameters in h (expecting 2) -\" 'a' 'b' 'it's' \"\n", "-123"},
      {"equal under", 1, check_argc_equal, 2, false,
       "WEB: wrong number of parameters in h (expecting 2) -\" 'a' \"\n", "-123"},
      {"equal met", 2, check_argc_equal, 2, true, "", "(none)"},
  };
  for (const auto& c : cases) {
    testing::answer_request a;
    CaptureStdout();
    EXPECT_EQ(c.check(a.request(), c.argc, words, "h", c.wanted), c.passes) << c.what;
    EXPECT_EQ(GetCapturedStdout(), c.line) << c.what;
    EXPECT_EQ(a.result(), c.result) << c.what;
  }
}

TEST(argument_checks, an_unknown_key_logs_the_call_and_answers_124) {
  char const* words[] = {"email", "nosuch"};
  testing::answer_request a;
  CaptureStdout();
  print_unknown_argv_argc(a.request(), 2, words, "email get");
  EXPECT_EQ(GetCapturedStdout(), "WEB: unknown parameter in email get -\" 'email' 'nosuch' \"\n");
  EXPECT_EQ(a.result(), "-124");
}

TEST(argument_checks, a_pages_words_reach_the_log_filtered) {
  // The escape byte and the line feed must come out as the text \x1b and \x0a. Written raw, the
  // line feed would let a page's word begin a log line of its own.
  char const* words[] = {"chan", "\x1b[2J\nSYS: forged"};
  testing::answer_request a;
  CaptureStdout();
  print_unknown_argv_argc(a.request(), 2, words, "serCtlGet");
  EXPECT_EQ(GetCapturedStdout(), "WEB: unknown parameter in serCtlGet -\" 'chan' '\\x1b[2J\\x0aSYS: forged' \"\n");
}

TEST(argument_checks, the_accessor_never_reads_past_the_call) {
  char const* words[] = {"a", "b"};
  EXPECT_STREQ(argument(2, words, 1), "b");
  EXPECT_EQ(argument(2, words, 2), nullptr);
  // An index below zero gives null just like one at or beyond the count, and with a count of 0
  // even a null array is accepted.
  EXPECT_EQ(argument(2, words, -1), nullptr);
  EXPECT_EQ(argument(0, nullptr, 0), nullptr);
}

TEST(argument_checks, a_request_without_write_rights_is_denied) {
  // The test's request carries no rights at all.
  testing::answer_request a;
  EXPECT_FALSE(require_write_access(a.request()));
  EXPECT_EQ(a.result(), "Access denied");
}

// The filter takes a mutable buffer, so it gets a copy of the literal, and the returned string is
// built before that copy goes away.
std::string filter(const char* text, int max, filter_types f) {
  std::string copy = text;
  return trim_and_filter(copy.data(), max, f);
}

// Leading blanks go first, then refused characters are dropped without ending the text: "a$b_c"
// gives "ab_c". A blank further in ends a name or an address but stays in plain text, and the
// limit counts kept characters, so "abcdef" with 3 gives "abc".
TEST(input_filter, keeps_what_each_field_allows) {
  struct {
    const char* in;
    int max;
    filter_types filter;
    const char* out;
  } cases[] = {
      {"  my-host.lan other", 32, filter_name, "my-host.lan"},
      {"abcdef", 3, filter_name, "abc"},
      {"", 8, filter_name, ""},
      {"   ", 8, filter_name, ""},
      {"a$b_c", 8, filter_name, "ab_c"},
      {"a;b c", 32, filter_text, "ab c"},
      {"\tx", 32, filter_text, "x"},
      {"x\ty", 32, filter_text, "xy"},
      {"a<b>\"c\"", 32, filter_text, "a<b>\"c\""},
      {"line\nbreak", 32, filter_text, "linebreak"},
      {" ops@plant.example more", 64, filter_email, "ops@plant.example"},
      {"o'k+tag{1}@x.y", 64, filter_email, "o'k+tag{1}@x.y"},
      {"a,b(c)@x", 64, filter_email, "abc@x"},
      {"abcdef", 3, filter_none, "abc"},
      {" ab", 8, filter_none, " ab"},
      {"a;\nb", 8, filter_none, "a;\nb"},
      // A refused first character does not end the leading blanks' skip.
      {"; x", 8, filter_name, "x"},
      {"\xc3\xa9t\xc3\xa9", 8, filter_text, "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter(c.in, c.max, c.filter), c.out) << '"' << c.in << '"';
}

TEST(input_filter, the_character_classes) {
  EXPECT_FALSE(valid_char(';', filter_text));
  EXPECT_TRUE(valid_char(' ', filter_text));
  EXPECT_FALSE(valid_char(' ', filter_name));
  EXPECT_TRUE(valid_char('`', filter_email));
  EXPECT_FALSE(valid_char('"', filter_email));
  EXPECT_TRUE(valid_char('\n', filter_none));
  EXPECT_TRUE(valid_char('\n', static_cast<filter_types>(7)));
  // 21 characters, then the end mark.
  int n = 0;
  while (email_specials[n] != -1) ++n;
  // The table is walked up to its -1 mark, so index 20 is the last real entry.
  EXPECT_EQ(n, 21);
  EXPECT_EQ(email_specials[20], '.');
}

TEST(text_formatters, addresses_times_and_flags) {
  EXPECT_EQ(tidy_ip(zlb::tcpip::address("0.0.0.0")), "");
  EXPECT_EQ(tidy_ip(zlb::tcpip::address()), "");
  EXPECT_EQ(tidy_ip(zlb::tcpip::address("10.10.10.10")), "10.10.10.10");

  // The first flag adds 1 and the second adds 2, so both set give 3. Text other than "1", such as
  // "x", adds nothing.
  EXPECT_EQ(make_gpio_state("1", "0"), 1);
  EXPECT_EQ(make_gpio_state("0", "1"), 2);
  EXPECT_EQ(make_gpio_state("1", "1"), 3);
  EXPECT_EQ(make_gpio_state("0", "x"), 0);

  char const* text = " \t x";
  EXPECT_STREQ(chew_whitespace(text), "x");
  EXPECT_STREQ(chew_whitespace("  "), "");

  char* env = allocate_env("ZT_A", "b=c");
  EXPECT_STREQ(env, "ZT_A=b=c");
  // The block belongs to the caller and is released with the array form of delete.
  delete[] env;
}

TEST(text_formatters, local_times) {
  const char* saved = std::getenv("TZ");
  // The old value is copied because setenv may overwrite or free what getenv returned.
  const std::string before = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm when{};
  when.tm_year = 2021 - 1900;
  // Months count from 0, so 2 is March, and the expected text 02/03 puts the day first.
  when.tm_mon = 2;
  when.tm_mday = 2;
  when.tm_hour = 13;
  when.tm_min = 4;
  when.tm_sec = 5;
  const std::time_t t = timegm(&when);
  char out[64];
  // The return value is the text's length without its terminator: 8 for the time, 1 blank and 10
  // for the date.
  EXPECT_EQ(format_tod(t, out, sizeof out), 19);
  EXPECT_STREQ(out, "13:04:05 02/03/2021");
  char line[32];
  // Filling the buffer with 'x' makes the check of line[25] prove that a terminator was written
  // after the 25 characters.
  std::memset(line, 'x', sizeof line);
  format_time(t, line, sizeof line);
  EXPECT_STREQ(line, "Tue Mar  2 13:04:05 2021\n");
  EXPECT_EQ(line[25], '\0');
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zt::qnv::web
