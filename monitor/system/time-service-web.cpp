// The time controller's page area.
#include "monitor/system/time-service-web.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::time {

namespace {

using zt::qnv::web::check_argc_min;

// Results go back as the request's result, not as the handler's return value, which stays 1 even
// for a refusal.
constexpr int DONE = 0;
constexpr int UNKNOWN_GET_ITEM = -5;
constexpr int REFUSED = -10;
constexpr int SERVER_MAX = 60;
// The zone choices: half hours from -11:30 to +11:30.
constexpr int ZONE_FIRST = -690, ZONE_LAST = 690, ZONE_STEP = 30;

using zt::qnv::web::is;
using zt::qnv::web::number;

// Returning 1 here lets a handler store the result and leave in one statement, so each item ends
// in "return answer(...)".
int answer(zlb::web::request& r, int value) {
  r.set_result(value);
  return 1;
}
int answer(zlb::web::request& r, const std::string& text) {
  r.set_result(text, true);
  return 1;
}

// The clock as "prepare-time-read" took it, for the field items after it;
// only the web thread reads and sets it.
std::tm kept_time{};

// The width is a minimum, not a cut: 7 gives "07" and 2024 gives "2024", which is why the year can
// use it too. 16 characters hold any int with its sign and NUL.
std::string two_digits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

// Builds 47 entries of the form "minutes:label", joined by commas. The sign is written separately
// because the division works on the magnitude: -690 gives "-690:-11:30", and 330 gives "330:+
// 5:30" with the hour padded by a space.
std::string zone_choices() {
  std::string out;
  for (int zone = ZONE_FIRST; zone <= ZONE_LAST; zone += ZONE_STEP) {
    const int magnitude = zone < 0 ? -zone : zone;
    char entry[32];
    std::snprintf(entry, sizeof entry, "%d:%c%2d:%02d", zone, zone < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    if (!out.empty()) out += ",";
    out += entry;
  }
  return out;
}

}  // namespace

int WebGetHandler(zlb::web::request& r, int argc, const char** argv, zt::qnv::arena& a) {
  if (!check_argc_min(r, argc, argv, "time-controller get", 1)) return 1;
  TimeController& t = a.time;
  const char* item = argv[0];
  if (is(item, "ntp-server")) return answer(r, t.Client().NTPServer());
  if (is(item, "source")) return answer(r, static_cast<int>(t.Source()));
  if (is(item, "source-enum"))
    return answer(r, std::string(t.HasGSMTime() ? "0:Manual,1:NTP,2:Wireless Network" : "0:Manual,1:NTP"));
  // An unset zone and a zone of 0 both read as 0 under "timezone"; "is-timezone-set" is what tells
  // them apart.
  const int zone = t.ConfiguredTimezone();
  if (is(item, "timezone")) return answer(r, zone == TIMEZONE_NOT_SET ? 0 : zone);
  if (is(item, "is-timezone-set")) return answer(r, zone == TIMEZONE_NOT_SET ? 0 : 1);
  if (is(item, "tz-select")) return answer(r, zone_choices());
  if (is(item, "has-real-time-clock")) return answer(r, t.HasRTC() ? 1 : 0);
  // Takes one snapshot, so that the day, month, year, hour and minute asked for afterwards belong
  // to the same moment even if the clock moves on between the requests. A page must ask for this
  // item first.
  if (is(item, "prepare-time-read")) {
    long now = 0;
    bool zone_set = false;
    int actual = 0;
    t.GetTime(now, zone_set, actual);
    const std::time_t seconds = now;
    localtime_r(&seconds, &kept_time);
    return answer(r, std::string("00"));
  }
  if (is(item, "day")) return answer(r, two_digits(kept_time.tm_mday));
  // Months count from 0, so January reads "00"; the "set" item takes the month the same way.
  if (is(item, "month")) return answer(r, two_digits(kept_time.tm_mon));
  if (is(item, "year")) return answer(r, two_digits(kept_time.tm_year + 1900));
  if (is(item, "hour")) return answer(r, two_digits(kept_time.tm_hour));
  if (is(item, "min")) return answer(r, two_digits(kept_time.tm_min));
  return answer(r, UNKNOWN_GET_ITEM);
}

int WebSetHandler(zlb::web::request& r, int argc, const char** argv, zt::qnv::arena& a) {
  if (!check_argc_min(r, argc, argv, "time-controller set", 1)) return 1;
  TimeController& t = a.time;
  const char* item = argv[0];
  if (is(item, "configure")) {
    if (!check_argc_min(r, argc, argv, "time-controller configure", 5)) return 1;
    TimeSourceType source = Manual;
    // An unknown source is refused before anything is changed.
    if (!ConvertTimeSource(static_cast<int>(number(argv[1])), source)) return answer(r, REFUSED);
    // argv[2] says whether a zone is given at all: "0" with "120" stores TIMEZONE_NOT_SET and
    // ignores the 120, while "1" with "120" stores 120.
    const int zone = number(argv[2]) == 0 ? TIMEZONE_NOT_SET : static_cast<int>(number(argv[3]));
    // The filter edits its text in place and argv is const, so it works on a copy that includes
    // the NUL.
    std::vector<char> server(argv[4], argv[4] + std::strlen(argv[4]) + 1);
    zt::qnv::web::trim_and_filter(server.data(), SERVER_MAX, zt::qnv::web::filter_name);
    t.Configure(source, zone, server.data());
    return answer(r, DONE);
  }
  if (is(item, "set")) {
    if (!check_argc_min(r, argc, argv, "time-controller set", 6)) return 1;
    std::tm when{};
    // tm_year counts from 1900, so 2024 is stored as 124.
    when.tm_year = static_cast<int>(number(argv[1])) - 1900;
    when.tm_mon = static_cast<int>(number(argv[2]));
    when.tm_mday = static_cast<int>(number(argv[3]));
    when.tm_hour = static_cast<int>(number(argv[4]));
    when.tm_min = static_cast<int>(number(argv[5]));
    when.tm_sec = 0;
    // Zero makes mktime take the fields as standard time instead of deciding on daylight saving
    // itself.
    when.tm_isdst = 0;
    const long time = static_cast<long>(std::mktime(&when));
    // SetTime hears Manual whichever source is in force, and the configured zone becomes the
    // actual one along with the clock.
    t.SetTime(Manual, &time, t.ConfiguredTimezone());
    return answer(r, DONE);
  }
  return answer(r, REFUSED);
}

}  // namespace zt::qnv::time
