// The host's hardware watchdog and restart: recorded under the root, the
// restart ending the daemon unless a test hook catches it.
#include "platform/host-record.h"
#include "platform/reboot.h"
#include "platform/testing/restart-catcher.h"
#include "platform/testing/temp-root.h"
#include "platform/watchdog-device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
