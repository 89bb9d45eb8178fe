// The time controller: zone texts, the record "ntp-conf" of this and earlier
// releases, the rules of SetTime and Configure, the SNTP client it starts and
// stops, and "hwclock -w" on boards with a real-time clock (the simulated
// unit's stand-in on the PATH).
#include "monitor/system/time-service.h"

#include "platform/clock.h"
#include "platform/host-record.h"
#include "platform/system-clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/tcpip/testing/peers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace fc = zt::qnv::FactoryConfig;
namespace tm = zt::qnv::time;
namespace zp = zt::platform;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The unit's wall clock stands still unless it is set, so that "the second
// the clock reads" stays one second; time since boot, sleeps and waits are
// the host's.
class still_wall_clock : public zp::host_clock {
 public:
  timespec wall() override {
    std::lock_guard<std::mutex> g(lock_);
    return wall_;
  }
  bool set_wall(timespec t) override {
    std::lock_guard<std::mutex> g(lock_);
    wall_ = t;
    return true;
  }

 private:
  std::mutex lock_;
  timespec wall_{};
};

// It lives as long as the program: the command runners' client thread, once
// started, sleeps on whichever clock is installed.
still_wall_clock& unit_clock() {
  static auto* c = new still_wall_clock;
  return *c;
}

class TimeController : public ::testing::Test {
 protected:
  void SetUp() override {
    // The SNTP client's polls stay on a loopback of the test's own.
    ASSERT_TRUE(zlb::tcpip::testing::private_loopback());
    std::filesystem::create_directories(root_("/bin"));
    for (const char* name : {"hwclock", "stand-in.sh"})
      std::filesystem::copy_file(std::string(ZT_SIM_DIR) + "/bin/" + name, root_(std::string("/bin/") + name));
    if (const char* p = std::getenv("PATH")) path_ = p;
    setenv("PATH", (root_("/bin") + ":" + path_).c_str(), 1);
    timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    unit_clock().set_wall(host);
    zp::use_clock(&unit_clock());
  }
  void TearDown() override {
    controller_.reset();
    setenv("PATH", path_.c_str(), 1);
    zp::use_clock(nullptr);
  }

  // A controller for a board with the given module and feature flags, the
  // store holding `record` as "ntp-conf".
  tm::TimeController& make(unsigned module, unsigned features, const char* record = nullptr) {
    factory_.module_type = static_cast<fc::ModuleType>(module);
    factory_.feature_flags = features;
    controller_.reset();
    controller_ = std::make_unique<tm::TimeController>(store_, factory_);
    if (record != nullptr) store_.get(tm::TimeController::ELEMENT)->set(record);
    return *controller_;
  }
  std::string zone_text(const tm::TimeController& c, int size = 16) {
    char text[16] = "untouched";
    c.ActualTimezoneStr(text, size);
    return text;
  }
  std::string platform_log() { return root_.read(zp::HOST_RECORD_PATH); }
  std::string stand_ins() { return root_.read("/var/log/stand-ins.log"); }
  long now() {
    timeval tv{};
    zp::get_time_of_day(tv);
    return tv.tv_sec;
  }

  zp::testing::temp_root root_;
  std::string path_;
  zlb::configs::agent store_{"/etc/config/qnv", 3, 5000, true, false, true};
  fc::Parser factory_;
  std::unique_ptr<tm::TimeController> controller_;
};

TEST_F(TimeController, ZoneTexts) {
  auto& c = make(10, 0);
  EXPECT_EQ(zone_text(c), "-0000");  // not set
  struct zone_case {
    int zone;
    const char* text;
  } cases[] = {{-330, "-0530"}, {0, "+0000"}, {90, "+0130"}, {-300, "-0500"}, {720, "+1200"}, {INT_MIN, "-3579139408"}};
  for (const auto& k : cases) {
    c.Configure(tm::Manual, k.zone, "");
    EXPECT_EQ(zone_text(c), k.text) << k.zone;
    EXPECT_EQ(c.ActualTimezone(), k.zone);
  }
  c.Configure(tm::Manual, -330, "");
  EXPECT_EQ(zone_text(c, 3), "-0");    // cut to size - 1
  EXPECT_EQ(zone_text(c, 0), "untouched");
  c.Configure(tm::Manual, tm::TIMEZONE_NOT_SET, "");
  EXPECT_EQ(c.ActualTimezone(), 0);
  long t;
  bool set;
  int zone;
  c.GetTime(t, set, zone);
  EXPECT_FALSE(set);
  EXPECT_EQ(zone, 0);
  EXPECT_NEAR(t, now(), 2);
}

TEST_F(TimeController, StoredRecordsOfEveryReleaseChooseTheSourceAndZone) {
  struct record_case {
    const char* record;
    bool network_time;  // the module reports network time
    tm::TimeSourceType source;
    int zone;
  } cases[] = {
      {"", true, tm::Wireless, tm::TIMEZONE_NOT_SET},
      {"", false, tm::Manual, tm::TIMEZONE_NOT_SET},
      {"e=1", true, tm::NTP, 0},
      {"e=0;t=60", true, tm::Wireless, 60},
      {"e=1;t=-300", false, tm::NTP, -300},
      {"e=0;E=7;t=0", false, tm::Manual, 0},
      {"e=1;E=x;t=30", true, tm::NTP, 30},
      {"e=1;E=0;t=0", true, tm::Manual, 0},
      {"e=0;E=1;s=127.0.0.1;t=60", true, tm::NTP, 60},
      {"e=0;E=2;t=2147483647", false, tm::Wireless, tm::TIMEZONE_NOT_SET},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.record);
    auto& c = make(k.network_time ? 10 : 0, 0, k.record);
    c.Update();
    EXPECT_EQ(c.Source(), k.source);
    EXPECT_EQ(c.ConfiguredTimezone(), k.zone);
  }
}

TEST_F(TimeController, TheSettingsAreWrittenBackAsTheyStand) {
  auto& c = make(10, 0, "e=1;t=0");
  c.Update();
  c.Finalise();
  EXPECT_STREQ(store_.get(tm::TimeController::ELEMENT)->peek(), "e=1;E=1;s=;t=0");
  c.Configure(tm::Manual, tm::TIMEZONE_NOT_SET, "");
  c.Finalise();
  EXPECT_STREQ(store_.get(tm::TimeController::ELEMENT)->peek(), "e=0;E=0;s=;t=2147483647");
}

TEST_F(TimeController, TheNtpSourceRunsTheClientAndAnEmptyServerStopsItKeepingTheOldOne) {
  auto& c = make(10, 0, "e=1;E=1;s=127.0.0.1;t=60");
  c.Update();
  EXPECT_TRUE(c.Client().running());
  EXPECT_EQ(c.Client().NTPServer(), "127.0.0.1");
  c.Configure(tm::NTP, 60, "");
  EXPECT_FALSE(c.Client().running());
  c.Finalise();
  EXPECT_STREQ(store_.get(tm::TimeController::ELEMENT)->peek(), "e=1;E=1;s=127.0.0.1;t=60");
  // Another source stops it too.
  c.Configure(tm::NTP, 60, "127.0.0.1");
  EXPECT_TRUE(c.Client().running());
  c.Configure(tm::Manual, 60, "127.0.0.1");
  EXPECT_FALSE(c.Client().running());
}

TEST_F(TimeController, TheNetworksZoneStaysWhileOnlyTheOperatorsChanges) {
  auto& c = make(10, 0);
  // The network is the source from the start: the operator's zone is only
  // kept.
  c.Configure(tm::Wireless, 60, "");
  EXPECT_EQ(c.ConfiguredTimezone(), 60);
  EXPECT_EQ(zone_text(c), "-0000");
  // The network says +02:00; the operator then enters another zone.
  const long t = now();
  CaptureStdout();
  c.SetTime(tm::Wireless, &t, 120);
  EXPECT_EQ(GetCapturedStdout(), "Time: changing timezone to +0200\n");
  c.Configure(tm::Wireless, -60, "");
  EXPECT_EQ(c.ConfiguredTimezone(), -60);
  EXPECT_EQ(c.ActualTimezone(), 120);
}

TEST_F(TimeController, SetTimeHearsOnlyTheSourceInForceExceptTheOperator) {
  auto& c = make(10, fc::FEATURE_RTC);
  c.Configure(tm::NTP, 0, "");
  const long ahead = now() + 3600;
  // The network's time while NTP is in force: nothing.
  c.SetTime(tm::Wireless, &ahead, 0);
  EXPECT_EQ(platform_log(), "");
  // The operator's time equal to the current second: set all the same, and
  // copied to the clock chip.
  const long current = now();
  CaptureStdout();
  c.SetTime(tm::Manual, &current, 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(platform_log(), "settimeofday " + std::to_string(current) + ".000000\n");
  EXPECT_EQ(stand_ins(), "hwclock -w\n");

  // The source in force offering the second the clock already reads in the
  // zone in force: nothing.
  c.Configure(tm::Wireless, 0, "");
  const long again = now();
  c.SetTime(tm::Wireless, &again, 0);
  EXPECT_EQ(stand_ins(), "hwclock -w\n");
  // A new zone is taken, and the clock set.
  CaptureStdout();
  c.SetTime(tm::Wireless, &again, -330);
  EXPECT_EQ(GetCapturedStdout(), "Time: changing timezone to -0530\n");
  EXPECT_EQ(stand_ins(), "hwclock -w\nhwclock -w\n");
}

TEST_F(TimeController, AClockThatCannotBeSetIsReportedAndNotCopied) {
  auto& c = make(10, fc::FEATURE_RTC);
  const long before_epoch = -5;
  CaptureStdout();
  c.SetTime(tm::Manual, &before_epoch, 0);
  EXPECT_EQ(GetCapturedStdout(),
            "Time: changing timezone to +0000\nTime: Manual unable to set the time, Invalid argument\n");
  EXPECT_EQ(stand_ins(), "");
  // Without a clock chip nothing is copied.
  auto& plain = make(10, 0);
  const long t = now();
  plain.SetTime(tm::Manual, &t, 0);
  EXPECT_EQ(stand_ins(), "");
}

TEST(TimeSources, NamesNumbersAndModules) {
  tm::TimeSourceType s = tm::Manual;
  for (int n : {0, 1, 2}) {
    EXPECT_TRUE(tm::ValidateTimeSource(n));
    EXPECT_TRUE(tm::ConvertTimeSource(n, s));
    EXPECT_EQ(s, n);
  }
  for (int n : {-1, 3}) {
    EXPECT_FALSE(tm::ValidateTimeSource(n));
    EXPECT_FALSE(tm::ConvertTimeSource(n, s));
  }
  EXPECT_EQ(s, tm::Wireless);  // untouched by the refusals
  EXPECT_STREQ(tm::TimeSourceTypeStr(tm::Manual), "Manual");
  EXPECT_STREQ(tm::TimeSourceTypeStr(tm::NTP), "NTP");
  EXPECT_STREQ(tm::TimeSourceTypeStr(tm::Wireless), "Wireless network");
  CaptureStdout();
  EXPECT_STREQ(tm::TimeSourceTypeStr(static_cast<tm::TimeSourceType>(7)), "UNKNOWN");
  EXPECT_NE(GetCapturedStdout().find("ASSERT FAILED"), std::string::npos);

  for (unsigned module = 0; module <= 10; ++module)
    EXPECT_EQ(tm::ModuleSupportsGSMTime(module), module != 0 && module != 9) << module;
  CaptureStdout();
  EXPECT_FALSE(tm::ModuleSupportsGSMTime(11));
  EXPECT_NE(GetCapturedStdout().find("ModuleSupportsGSMTime"), std::string::npos);
}

}  // namespace

TEST_F(TimeController, OnlyWholeNumbersCountAndTheSettingsAreWrittenBackInTheirOrder) {
  struct record_case {
    const char* record;
    tm::TimeSourceType source;
    int zone;
    const char* written;
  } cases[] = {
      // Blanks before a number are passed over.
      {"e= 1;E= 1;t= 60", tm::NTP, 60, "e=1;E=1;s=;t=60"},
      // Anything after the digits makes the value none: the flag off, the
      // source unknown, the zone kept at 0.
      {"e=1x;E=0;t=60", tm::Manual, 60, "e=0;E=0;s=;t=60"},
      {"e=1;E=1x;t=30x", tm::NTP, 0, "e=1;E=1;s=;t=0"},
      {"E=1;t=4294967356", tm::NTP, 0, "e=1;E=1;s=;t=0"},
      {"E=-1;t=-60", tm::Wireless, -60, "e=0;E=2;s=;t=-60"},
      {"t=60;q=1;E=", tm::Wireless, 60, "e=0;E=2;s=;t=60"},
      {"E=0;E=2;t=5", tm::Wireless, 5, "e=0;E=2;s=;t=5"},
      {"E= 0;t= -90;s=ntp.example;x=1", tm::Manual, -90, "e=0;E=0;s=ntp.example;t=-90"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.record);
    auto& c = make(10, 0, k.record);
    c.Update();
    EXPECT_EQ(c.Source(), k.source);
    EXPECT_EQ(c.ConfiguredTimezone(), k.zone);
    c.Finalise();
    EXPECT_STREQ(store_.get(tm::TimeController::ELEMENT)->peek(), k.written);
  }
}
