// Dates: the If-Modified-Since forms a browser sends (RFC 1123 and the form
// of asctime), the Gregorian day counts behind them, and the date text of
// the Date and Last-modified lines.
#include <strings.h>

#include <cstring>

#include "platform/clock.h"
#include "zlb/webserver/ws/webs.h"

namespace {

const char* const FULL_DAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A number over a fixed count of positions, counting only the digits in
// them; -1 when the text ends first or holds no digit.
int number(const char*& p, int positions) {
  int v = 0;
  bool digit = false;
  for (int i = 0; i < positions; ++i, ++p) {
    if (*p == '\0') return -1;
    if (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      digit = true;
    }
  }
  return digit ? v : -1;
}

bool skip(const char*& p) {
  if (*p == '\0') return false;
  ++p;
  return true;
}

int month(const char*& p) {
  for (int m = 0; m < 12; ++m) {
    if (strncasecmp(p, MONTHS[m], 3) == 0) {
      p += 3;
      return m + 1;
    }
  }
  return -1;
}

// hh:mm:ss as seconds of the day, -1 when it cannot be read.
long time_of_day(const char*& p) {
  const int h = number(p, 2);
  if (h < 0 || !skip(p)) return -1;
  const int m = number(p, 2);
  if (m < 0 || !skip(p)) return -1;
  const int s = number(p, 2);
  if (s < 0) return -1;
  return h * 3600L + m * 60L + s;
}

time_t seconds_of(int mon, int day, int year, long tod) {
  return static_cast<time_t>((FixedFromGregorian(mon, day, year) - FixedFromGregorian(1, 1, 1970)) * 86400L + tod);
}

}  // namespace

int GregorianLeapYearP(int year) {
  const int r = year % 400;
  return year % 4 == 0 && r != 100 && r != 200 && r != 300;
}

long FixedFromGregorian(int month, int day, int year) {
  const long y = year - 1;
  long fixed = 365 * y + y / 4 - y / 100 + y / 400 + (367L * month - 362) / 12 + day;
  if (month > 2) fixed -= GregorianLeapYearP(year) ? 1 : 2;
  return fixed;
}

int GregorianYearFromFixed(long fixed) {
  const long d0 = fixed - 1;
  const long n400 = d0 / 146097, d1 = d0 % 146097;
  const long n100 = d1 / 36524, d2 = d1 % 36524;
  const long n4 = d2 / 1461, d3 = d2 % 1461;
  const long n1 = d3 / 365;
  const long year = 400 * n400 + 100 * n100 + 4 * n4 + n1;
  return static_cast<int>(n100 == 4 || n1 == 4 ? year : year + 1);
}

long GregorianDateDifference(int month1, int day1, int year1, int month2, int day2, int year2) {
  return FixedFromGregorian(month2, day2, year2) - FixedFromGregorian(month1, day1, year1);
}

time_t websDateParse(const char* text) {
  if (text == nullptr || std::strchr("SMTWF", *text) == nullptr || *text == '\0') return 0;
  // The weekday: a full name and the character behind it, or three letters.
  std::size_t skip_days = 3;
  for (const char* name : FULL_DAYS) {
    const std::size_t n = std::strlen(name);
    if (strncasecmp(text, name, n) == 0) {
      skip_days = n + 1;
      break;
    }
  }
  if (skip_days > std::strlen(text)) return -1;
  const char* p = text + skip_days;
  if (*p == ',') {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (!skip(p) || !skip(p)) return -1;
    const int day = number(p, 2);
    if (day < 0 || !skip(p)) return -1;
    const int mon = month(p);
    if (mon < 0 || !skip(p)) return -1;
    const int year = number(p, 4);
    if (year < 0 || !skip(p)) return -1;
    if (year < 1970) return 0;
    const long tod = time_of_day(p);
    if (tod < 0) return 0;
    return seconds_of(mon, day, year, tod);
  }
  // Sun Nov  6 08:49:37 1994
  if (*p == ' ') ++p;
  const int mon = month(p);
  if (mon < 0 || !skip(p)) return -1;
  int day;
  if (*p == ' ') {
    ++p;
    day = number(p, 1);
  } else {
    day = number(p, 2);
  }
  if (day < 0 || !skip(p)) return -1;
  const long tod = time_of_day(p);
  if (tod < 0 || !skip(p)) return -1;
  const int year = number(p, 4);
  if (year < 0) return -1;
  if (year < 1970) return 0;
  return seconds_of(mon, day, year, tod);
}

char* websGetDateString(const struct stat* st) {
  time_t t;
  if (st != nullptr) {
    t = st->st_mtime;
  } else {
    t = zt::platform::current_clock().wall().tv_sec;
  }
  struct tm parts;
  if (localtime_r(&t, &parts) == nullptr) return nullptr;
  char text[64];
  if (std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &parts) == 0) return nullptr;
  return bstrdup(text);
}
