// Where the unit's clock comes from (the operator, an NTP server through the
// SNTP client, or the cellular network's time), the time-zone offset kept
// beside the clock, and the copy of the clock into the real-time clock chip.
// The settings live in the element "ntp-conf".
//
// The system clock holds local wall time; the offset (minutes east of UTC,
// TIMEZONE_NOT_SET when unknown) is applied only where UTC or a zone text is
// needed. The source and zones are single words read and set from several
// threads (web, cellular, "ntpd "), so they are atomics; the controller takes
// no lock of its own.
#pragma once

#include <atomic>
#include <climits>
#include <string>

#include "hardware/factory-config.h"
#include "monitor/process.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/sntp/service.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::time {

enum TimeSourceType : int { Manual = 0, NTP = 1, Wireless = 2 };

// A zone offset nobody has given.
inline constexpr int TIMEZONE_NOT_SET = INT_MAX;

// True for 0 to 2.
bool ValidateTimeSource(int source);
// For 0 to 2 sets out and returns true; false otherwise.
bool ConvertTimeSource(int source, TimeSourceType& out);
// "Manual", "NTP", "Wireless network"; "UNKNOWN" (with an assertion report)
// for any other value.
const char* TimeSourceTypeStr(TimeSourceType source);
// Whether a cellular module of the factory type reports network time: types
// 1 to 8 and 10. Types above 10 get an assertion report and false.
bool ModuleSupportsGSMTime(unsigned module_type);

class TimeController;

// The SNTP client as the controller drives it: one server, polled once a day
// with lenient checks; each setting of the clock is copied to the
// real-time clock chip.
class NTPClient : private zlb::sntp::service {
 public:
  explicit NTPClient(TimeController& controller);
  ~NTPClient() override;

  // The server text, kept even while disabled.
  std::string NTPServer() const;
  // Stops a running poll, stores the flag and (when not empty) the server,
  // and with enable and a server starts polling it with the zone in minutes.
  void Configure(bool enable, int zone, const std::string& server);

  using zlb::sntp::service::running;

 private:
  void set_external_clock(long seconds) override;

  TimeController& controller_;
  mutable zlb::os::mutex lock_{false};  // the flag and the server text
  bool enabled_ = false;
  std::string server_;
};

class TimeController {
 public:
  static constexpr const char* ELEMENT = "ntp-conf";

  explicit TimeController(zt::qnv::arena& arena);
  // The parts of the arena it uses: the store for "ntp-conf" and the factory
  // data for the real-time clock and the module's network time.
  TimeController(zlb::configs::agent& store, const FactoryConfig::Parser& factory);
  TimeController(const TimeController&) = delete;
  TimeController& operator=(const TimeController&) = delete;

  bool HasRTC() const { return has_rtc_; }
  bool HasGSMTime() const { return has_gsm_time_; }
  TimeSourceType Source() const { return static_cast<TimeSourceType>(source_.load()); }
  // The operator's zone, TIMEZONE_NOT_SET when none was given.
  int ConfiguredTimezone() const { return configured_zone_.load(); }
  const NTPClient& Client() const { return ntp_; }

  // The zone in force, 0 when it is not set.
  int ActualTimezone() const;
  // The zone in force as "+0130" or "-0500" ("-0000" when not set), cut to
  // size - 1 characters; nothing when size is 0 or less.
  void ActualTimezoneStr(char* buffer, int size) const;
  // The local second of the system clock (0, with an assertion report, when
  // it cannot be read), whether the zone in force is set, and that zone (0
  // when not set).
  void GetTime(long& now, bool& zone_set, int& zone) const;
  // Offers a clock value from a source with its zone. A source other than
  // manual is heard only while it is the one in force, and changes nothing
  // when the clock already reads that second in that zone.
  void SetTime(TimeSourceType source, const long* time, int zone);
  // With a real-time clock chip, "hwclock -w".
  void SyncRTCWithTime();
  // The operator's settings: the source, its zone and the NTP server.
  void Configure(TimeSourceType source, int zone, const std::string& ntp_server);
  // Reads "ntp-conf" (earlier releases' records included) and configures.
  void Update();
  // Writes "ntp-conf" from the settings in force.
  void Finalise();

 private:
  std::atomic<int> source_{Wireless};
  std::atomic<int> configured_zone_{TIMEZONE_NOT_SET};
  zlb::configs::element element_;
  std::atomic<int> actual_zone_{TIMEZONE_NOT_SET};
  const bool has_rtc_;
  const bool has_gsm_time_;
  // Before the client, whose clock reports use it.
  process runner_;
  NTPClient ntp_;
};

}  // namespace zt::qnv::time
