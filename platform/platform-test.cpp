// The unit root, the clocks and the system-log socket of the host.
#include "platform/system.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace zp = zt::platform;

TEST(UnitRoot, PathsResolveUnderTheRootOrAsTheyStand) {
  {
    zp::testing::temp_root root;
    EXPECT_EQ(zp::unit_path("/etc/config/qnv"), root.path() + "/etc/config/qnv");
    EXPECT_EQ(zp::unit_path("tmp/x"), root.path() + "/tmp/x");
  }
  unsetenv("ZT_ROOT");
  EXPECT_EQ(zp::root(), "/");
  EXPECT_EQ(zp::unit_path("/etc/config/qnv"), "/etc/config/qnv");
  setenv("ZT_ROOT", "", 1);
  EXPECT_EQ(zp::unit_path("/dev/log"), "/dev/log");
  unsetenv("ZT_ROOT");
}

namespace {
// Seconds this process has run, from the kernel's start time of it and the
// time since the host's boot (both on the boot-time clock).
double process_age() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's name, which is in parentheses; the
  // start time is the 22nd field, the 20th after the name.
  std::istringstream after(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 20; ++i) after >> field;
  double started = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  return up - started;
}

bool own_time_namespace() {
  std::ifstream offsets("/proc/self/timens_offsets");
  std::string name;
  long long s = 0, ns = 0;
  while (offsets >> name >> s >> ns)
    if (name == "monotonic") return s != 0 || ns != 0;
  return false;
}
}  // namespace

TEST(HostClock, UptimeCountsFromTheProcessStartWithoutATimeNamespaceOfItsOwn) {
  if (own_time_namespace()) GTEST_SKIP() << "the clocks here are this time namespace's";
  zp::host_clock c;
  auto first = c.monotonic();
  // The host booted well before this test; its uptime is not the unit's.
  EXPECT_GE(first, 0s);
  EXPECT_LE(std::chrono::duration<double>(first).count(), process_age() + 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(c.monotonic() - first, 20ms);
}

TEST(SimulatedClock, AutoAdvanceMovesOnSleepAndWallStepsLeaveMonotonicAlone) {
  zp::simulated_clock c(true, 10s);
  c.sleep(2500ms);
  EXPECT_EQ(c.monotonic(), 12500ms);
  timespec w{1000, 0};
  c.set_wall(w);
  EXPECT_EQ(c.wall().tv_sec, 1000);
  EXPECT_EQ(c.monotonic(), 12500ms);
}

TEST(SimulatedClock, SleeperWaitsUntilAdvancedPastItsWakeUp) {
  zp::simulated_clock c(false, 0s);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    c.sleep(30s);
    woke = true;
  });
  while (c.sleepers() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c.waiting(), 1);
  c.advance(29s);
  EXPECT_EQ(c.waiting(), 1) << "not due yet";
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  c.advance(1s);
  // Due: no longer waiting on the clock, whether or not it has left yet.
  EXPECT_EQ(c.waiting(), 0);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(c.sleepers(), 0);
}

TEST(SystemLog, RecordsArriveInSyslogFormatAndNeverBlockWithoutReceiver) {
  zp::testing::temp_root root;
  // Nobody listening: nothing blocks or throws.
  zp::open_system_log("monitor");
  for (int i = 0; i < 1000; ++i) zp::system_log(LOG_NOTICE, "lost");
  zp::testing::datagram_sink sink;
  zp::system_log(LOG_NOTICE, "SYS: hello");
  auto rec = sink.receive();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->substr(0, 4), "<13>");  // user facility, notice
  EXPECT_NE(rec->find(" monitor: SYS: hello"), std::string::npos) << *rec;
  zp::close_system_log();
}

TEST(SystemLog, ABurstWaitsForTheDaemonInsteadOfLosingRecords) {
  zp::testing::temp_root root;
  zp::testing::datagram_sink sink;
  zp::open_system_log("monitor");
  // Far more than the socket queues: the daemon reads only once all are sent.
  constexpr int burst = 200;
  std::thread writer([] {
    for (int i = 0; i < burst; ++i) zp::system_log(LOG_NOTICE, "line " + std::to_string(i));
  });
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < burst; ++i) {
    auto rec = sink.receive();
    ASSERT_TRUE(rec) << "record " << i << " lost";
    EXPECT_NE(rec->find(" monitor: line " + std::to_string(i)), std::string::npos) << *rec;
  }
  writer.join();
  zp::close_system_log();
}

TEST(HostRecord, AppendsOneLinePerCall) {
  zp::testing::temp_root root;
  zp::host_record("reboot");
  zp::host_record("watchdog feed");
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), "reboot\nwatchdog feed\n");
}
