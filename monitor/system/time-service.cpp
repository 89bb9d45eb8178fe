// The time service: the clock's sources and zones, "ntp-conf", and the SNTP
// client that sets the clock once a day.
#include "monitor/system/time-service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "monitor/arena.h"
#include "platform/system-clock.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/report.h"

namespace zt::qnv::time {

namespace {

// The SNTP client's polling: once a day, not strict, lenient checks.
constexpr int NTP_INTERVAL_S = 86400;

// The whole number of a record's value; false when it is none.
bool to_int(const char* text, long& out) {
  // strtol would turn an empty text into 0 without an error, so it is turned away first. On every
  // false return out keeps its old value, which callers use as their default.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would otherwise reject a
  // good number.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // "12" passes and "12x" does not, because end stops at the x. The int range is checked since
  // callers cast the result to int, where a larger long would change its value.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  out = v;
  return true;
}

// "ntp-conf": "e=%d;E=%d;s=%s;t=%d", the NTP flag of earlier releases, the
// source, the NTP server and the operator's zone. A number is taken only
// when the whole value is one.
struct ntp_record {
  bool ntp = false;
  // Set as soon as an "E" field is seen, even a bad one, so that Update can tell a missing source
  // from an unusable one.
  bool has_source = false;
  bool source_valid = false;
  long source = 0;
  std::string server;
  long zone = 0;

  // One table serves both directions: the first function of an entry takes a text in, the second
  // gives it out. The functions hold this, so the record must outlive the table.
  zlb::configs::field_table fields() {
    using zlb::configs::other;
    return {other(
                'e',
                [this](const char* v) {
                  long n = 0;
                  // A flag that is no whole number counts as off; any number but 0 counts as on.
                  ntp = to_int(v, n) && n != 0;
                },
                [this] { return std::string(ntp ? "1" : "0"); }),
            other(
                'E',
                [this](const char* v) {
                  long n = 0;
                  has_source = true;
                  source_valid = to_int(v, n) && ValidateTimeSource(static_cast<int>(n));
                  // After a text that is no number this is 0, which equals Manual, so source_valid
                  // must be looked at before source is used.
                  source = n;
                },
                [this] { return std::to_string(source); }),
            zlb::configs::text('s', server),
            other(
                't', [this](const char* v) { to_int(v, zone); }, [this] { return std::to_string(zone); })};
  }
};

}  // namespace

bool ValidateTimeSource(int source) { return source >= Manual && source <= Wireless; }

// out is left alone when the number is refused.
bool ConvertTimeSource(int source, TimeSourceType& out) {
  if (!ValidateTimeSource(source)) return false;
  out = static_cast<TimeSourceType>(source);
  return true;
}

const char* TimeSourceTypeStr(TimeSourceType source) {
  switch (source) {
    case Manual:
      return "Manual";
    case NTP:
      return "NTP";
    case Wireless:
      return "Wireless network";
  }
  ZT_ASSERT(false);
  return "UNKNOWN";
}

// Types 0 and 9 lie within the known range but have no network time, so they give false without an
// assertion report.
bool ModuleSupportsGSMTime(unsigned module_type) {
  if (module_type > FactoryConfig::MAX_MODULE_TYPE) {
    ZT_ASSERT(false);
    return false;
  }
  return module_type != 0 && module_type != 9;
}

// --- NTPClient

NTPClient::NTPClient(TimeController& controller) : controller_(controller) {}

// The polling thread may be reporting a setting: it ends before this object
// goes.
NTPClient::~NTPClient() { shutdown(); }

// Returns a copy made under the lock, as Configure may replace the text from another thread.
std::string NTPClient::NTPServer() const {
  zlb::os::mutex_guard g(lock_);
  return server_;
}

void NTPClient::Configure(bool enable, int zone, const std::string& server) {
  zlb::os::mutex_guard g(lock_);
  // The old poll ends before the server list and zone are touched, so it never runs on
  // half-changed settings.
  if (enabled_ && !server_.empty()) stop();
  enabled_ = enable;
  if (!server.empty()) server_ = server;
  if (enable && !server.empty()) {
    clear_ntp_servers();
    add_ntp_server(server.c_str());
    set_timezone(zone);
    start(NTP_INTERVAL_S, false, false, true);
  }
}

// The seconds are not needed: "hwclock -w" copies the system clock itself.
void NTPClient::set_external_clock(long) { controller_.SyncRTCWithTime(); }

// --- TimeController

TimeController::TimeController(zt::qnv::arena& arena) : TimeController(arena.store, arena.factory_config) {}

// The client receives this controller while it is still being built; its constructor only keeps
// the reference.
TimeController::TimeController(zlb::configs::agent& store, const FactoryConfig::Parser& factory)
    : element_(store, ELEMENT, ""),
      has_rtc_((factory.feature_flags & FactoryConfig::FEATURE_RTC) != 0),
      has_gsm_time_(ModuleSupportsGSMTime(factory.module_type)),
      ntp_(*this) {}

int TimeController::ActualTimezone() const {
  // Read once into a local, so the test and the result use the same value even when another thread
  // stores a new zone in between.
  int zone = actual_zone_.load();
  return zone == TIMEZONE_NOT_SET ? 0 : zone;
}

void TimeController::ActualTimezoneStr(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return;
  const int zone = actual_zone_.load();
  if (zone == TIMEZONE_NOT_SET) {
    std::snprintf(buffer, static_cast<std::size_t>(size), "-0000");
    return;
  }
  // Widened before the sign is turned, because negating the smallest int overflows. -300 becomes
  // 300 and prints as "-0500"; 330 prints as "+0530".
  const long long magnitude = zone < 0 ? -static_cast<long long>(zone) : zone;
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s%02lld%02lld", zone >= 0 ? "+" : "-", magnitude / 60,
                magnitude % 60);
}

void TimeController::GetTime(long& now, bool& zone_set, int& zone) const {
  timeval tv{};
  if (zt::platform::get_time_of_day(tv) != 0) {
    ZT_ASSERT(false);
    tv.tv_sec = 0;
  }
  now = static_cast<long>(tv.tv_sec);
  const int actual = actual_zone_.load();
  zone_set = actual != TIMEZONE_NOT_SET;
  zone = zone_set ? actual : 0;
}

// Filters the offer by source, drops repeats, stores the zone, sets the system clock and last
// copies it to the chip. A null time changes nothing.
void TimeController::SetTime(TimeSourceType source, const long* time, int zone) {
  if (time == nullptr) return;
  // Manual settings are always heard; the others only from the source in force.
  if (source != Manual && source != source_.load()) return;
  timeval now{};
  if (zt::platform::get_time_of_day(now) != 0) {
    ZT_ASSERT(false);
    now.tv_sec = 0;
  }
  // A repeated report from the network or NTP would otherwise set the clock and start hwclock each
  // time. A manual setting goes through even when nothing differs.
  if (source != Manual && now.tv_sec == *time && actual_zone_.load() == zone) return;
  if (actual_zone_.load() != zone) {
    // Stored before the text is made, since ActualTimezoneStr reads the zone from this member.
    actual_zone_.store(zone);
    char text[16];
    ActualTimezoneStr(text, sizeof text);
    std::cout << "Time: changing timezone to " << text << std::endl;
  }
  timeval value{static_cast<time_t>(*time), 0};
  if (zt::platform::set_time_of_day(value) != 0) {
    // Saved at once, because the output calls that follow may change errno.
    const int error = errno;
    std::cout << "Time: " << TimeSourceTypeStr(source) << " unable to set the time, " << std::strerror(error)
              << std::endl;
    // Leaves before the sync, so a failed setting does not start a write to the chip.
    return;
  }
  SyncRTCWithTime();
}

void TimeController::SyncRTCWithTime() {
  if (has_rtc_) runner_.start("hwclock -w", 0, false);
}

// A new source takes the given zone as both configured and actual. With Wireless already in force,
// a zone of 60 changes only the configured one, and the actual zone waits for the next SetTime.
void TimeController::Configure(TimeSourceType source, int zone, const std::string& ntp_server) {
  if (source != source_.load()) {
    source_.store(source);
    actual_zone_.store(zone);
    configured_zone_.store(zone);
  } else if (source == Wireless) {
    // The network's own zone stays in force.
    configured_zone_.store(zone);
  } else {
    actual_zone_.store(zone);
    configured_zone_.store(zone);
  }
  // Called for every source, since this is also what stops the polling when the source changes
  // away from NTP. The unset marker is INT_MAX, no usable offset, so the client gets 0 instead.
  ntp_.Configure(source_.load() == NTP, zone == TIMEZONE_NOT_SET ? 0 : zone, ntp_server);
}

void TimeController::Update() {
  ntp_record r;
  zlb::configs::read_fields(element_, r.fields());
  // Records of earlier releases carry no source, or one this release does
  // not know: the flag and the module decide.
  const TimeSourceType fallback = r.ntp ? NTP : (has_gsm_time_ ? Wireless : Manual);
  TimeSourceType chosen;
  int chosen_zone;
  // With neither a source nor a zone, 0 cannot be told from "never given". A record with only
  // "e=1" gives NTP at zone 0; "e=0" gives Wireless or Manual with the zone not set.
  if (!r.has_source && r.zone == 0) {
    chosen = fallback;
    chosen_zone = r.ntp ? 0 : TIMEZONE_NOT_SET;
  } else if (!r.source_valid) {
    // Reached with a source out of range, such as "E=7", and also with no source but a zone:
    // "e=1;t=60" gives NTP at zone 60.
    chosen = fallback;
    chosen_zone = static_cast<int>(r.zone);
  } else {
    chosen = static_cast<TimeSourceType>(r.source);
    chosen_zone = static_cast<int>(r.zone);
  }
  Configure(chosen, chosen_zone, r.server);
}

// Writes the flag beside the source so that both agree. An unset zone is written as the number
// INT_MAX, which to_int still accepts, so Update reads it back as not set.
void TimeController::Finalise() {
  ntp_record r;
  r.source = Source();
  r.ntp = r.source == NTP;
  r.server = ntp_.NTPServer();
  r.zone = configured_zone_.load();
  zlb::configs::write_fields(element_, r.fields());
}

}  // namespace zt::qnv::time
