// The host's hardware watchdog, restart and system clock: recorded under the
// root, the restart ending the daemon unless a test hook catches it, the
// clock's setting moving only the unit's wall clock.
#include "platform/clock.h"
#include "platform/host-record.h"
#include "platform/reboot.h"
#include "platform/system-clock.h"
#include "platform/testing/restart-catcher.h"
#include "platform/testing/temp-root.h"
#include "platform/watchdog-device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace zp = zt::platform;

TEST(WatchdogDevice, OpenAndFeedsAreRecordedAndAnswered) {
  zp::testing::temp_root root;
  int fd = zp::watchdog_device_open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_TRUE(zp::watchdog_device_feed(fd));
  EXPECT_TRUE(zp::watchdog_device_feed(fd));
  // No device: nothing is fed, nothing recorded.
  EXPECT_FALSE(zp::watchdog_device_feed(-1));
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), "watchdog open\nwatchdog feed\nwatchdog feed\n");
  ::close(fd);
  EXPECT_FALSE(zp::watchdog_device_feed(fd));
}

TEST(Restart, CaughtByTheHookIsRecordedAndReturns) {
  zp::testing::temp_root root;
  {
    zp::testing::restart_catcher catcher;
    zp::restart_unit();
    zp::restart_unit();
    EXPECT_EQ(catcher.count(), 2);
  }
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), "reboot\nreboot\n");
}

TEST(RestartDeathTest, EndsTheDaemonWithItsStatusAfterFlushingStandardOutput) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  zp::testing::temp_root root;
  std::string out = root("/console");
  EXPECT_EXIT(
      {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        std::cout << "last words";  // not flushed yet
        zp::restart_unit();
        std::cout << ", never";
        std::cout.flush();
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(zp::HOST_REBOOT_EXIT_STATUS), "");
  EXPECT_EQ(root.read("/console"), "last words");
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), "reboot\n");
}

namespace {
long host_seconds() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec;
}
}  // namespace

TEST(SystemClock, SettingIsRecordedAndTheUnitsWallClockThenReadsIt) {
  zp::testing::temp_root root;
  const long host = host_seconds();
  timeval set{host + 3600, 250000};
  ASSERT_EQ(zp::set_time_of_day(set), 0);
  timeval now{};
  ASSERT_EQ(zp::get_time_of_day(now), 0);
  EXPECT_NEAR(now.tv_sec, host + 3600, 2);
  // The host's own clock did not move.
  EXPECT_NEAR(host_seconds(), host, 2);

  // Refused values change and record nothing.
  for (timeval bad : {timeval{-1, 0}, timeval{host, 1000000}, timeval{host, -1}}) {
    errno = 0;
    EXPECT_EQ(zp::set_time_of_day(bad), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), "settimeofday " + std::to_string(host + 3600) + ".250000\n");
  ASSERT_EQ(zp::get_time_of_day(now), 0);
  EXPECT_NEAR(now.tv_sec, host + 3600, 2);

  // Back to the host's time for the tests that follow.
  ASSERT_EQ(zp::set_time_of_day(timeval{host_seconds(), 0}), 0);
}

TEST(SystemClockDeathTest, TheUnitsClockStartsOffByTheOffsetOfTheEnvironment) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child runs afresh and reads the variable at its first reading of
  // the clock.
  setenv(zp::WALL_CLOCK_OFFSET_VARIABLE, "-600", 1);
  EXPECT_EXIT(
      {
        timeval now{};
        zp::get_time_of_day(now);
        long behind = host_seconds() - now.tv_sec;
        std::_Exit(behind >= 599 && behind <= 601 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv(zp::WALL_CLOCK_OFFSET_VARIABLE);
}
