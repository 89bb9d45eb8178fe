// The thread watchdog through its feeder: feeds recorded by the host's watchdog
// device, the "WATCHDOG: " report and the restart caught by a test hook.
#include "monitor/watchdog.h"

#include "monitor/utils.h"

#include "platform/clock.h"
#include "platform/host-record.h"
#include "platform/root.h"
#include "platform/testing/restart-catcher.h"
#include "platform/testing/temp-root.h"
#include "zlb/log/debug-log.h"
#include "zlb/os/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wd = zt::qnv::watchdog;
namespace zp = zt::platform;

// What initialise asked of the outside feeder's stopper.
struct stopper_call {
  std::string command;
  bool wait = false;
  bool prefix_given = true;
  bool verbose = true;
  std::string record_at_call;  // the host record when the stopper ran
};
std::vector<stopper_call> stopper_calls;

std::string read_record() {
  std::ifstream in(zp::unit_path(zp::HOST_RECORD_PATH));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void record_stopper(const char* command, bool wait, const char* prefix, bool verbose) {
  stopper_calls.push_back({command, wait, prefix != nullptr, verbose, read_record()});
}

// A thread body that ends, normally or by an exception.
struct ending_body {
  bool throws = false;
  void run() {
    if (throws) throw std::runtime_error("the end");
  }
};

bool wait_until_ended(zlb::os::thread_os_iface& t) {
  for (int i = 0; i < 10000; ++i) {
    auto s = t.state();
    if (s == zlb::os::detached || s == zlb::os::uhexcept) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    zp::use_clock(&clock_);
    stopper_calls.clear();
    wd::stop_outside_feeder = &record_stopper;
    wd::watch_fd = -1;
    wd::block_toggle = false;
    wd::thread_watching = false;
    wd::enable_thread_watching = true;
  }

  void TearDown() override {
    int fd = wd::watch_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    wd::thread_watching = false;
    wd::block_toggle = false;
    wd::stop_outside_feeder = &zt::qnv::kill_process;
    zp::use_clock(nullptr);
  }

  // The host record, one entry a line.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::istringstream in(root_.read(zp::HOST_RECORD_PATH));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int feeds() const {
    int n = 0;
    for (const auto& r : records()) n += r == "watchdog feed";
    return n;
  }
  int reboots() const {
    int n = 0;
    for (const auto& r : records()) n += r == "reboot";
    return n;
  }

  // One feed of the main thread; what it printed.
  std::string feed() {
    ::testing::internal::CaptureStdout();
    wd::toggle();
    return ::testing::internal::GetCapturedStdout();
  }

  zp::testing::temp_root root_;
  zp::simulated_clock clock_{true};
  zp::testing::restart_catcher restarts_;
};

TEST_F(Watchdog, InitialiseStopsTheOutsideFeederThenOpensAndFeedsTheDevice) {
  wd::initialise();
  ASSERT_EQ(stopper_calls.size(), 1u);
  EXPECT_EQ(stopper_calls[0].command, "watchdog");
  EXPECT_TRUE(stopper_calls[0].wait);
  EXPECT_FALSE(stopper_calls[0].prefix_given);
  EXPECT_FALSE(stopper_calls[0].verbose);
  // The outside feeder holds the device: it must be gone before the open.
  EXPECT_EQ(stopper_calls[0].record_at_call, "");
  EXPECT_GE(wd::watch_fd.load(), 0);
  EXPECT_EQ(records(), (std::vector<std::string>{"watchdog open", "watchdog feed"}));

  // Until the thread watch starts, feeds only feed: an ended thread is ignored.
  zlb::os::thread<ending_body> t;
  ending_body body;
  wd::thread_watch watch("GONE", t);
  t.insert("gone", body, &ending_body::run, 100, 4096, 0);
  watch.enable();
  ASSERT_TRUE(wait_until_ended(t));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(feed(), "");
  EXPECT_EQ(feeds(), 6);
  EXPECT_EQ(restarts_.count(), 0);

  wd::start_thread_watch();
  EXPECT_EQ(feed(), "WATCHDOG: GONE died, rebooting.\n");
  EXPECT_EQ(restarts_.count(), 1);
  EXPECT_EQ(feeds(), 7);
  EXPECT_EQ(reboots(), 1);
}

// How a watched thread reports, and on which feed (1-based) its watch fails.
struct report_case {
  const char* what;
  bool enabled;
  int report_every;  // report after every Nth feed; 0 never
  int feeds;
  int fails_at;  // 0 never
};

class WatchReports : public Watchdog, public ::testing::WithParamInterface<report_case> {};

TEST_P(WatchReports, FailsOnlyAfterMoreThanThreeFeedsWithoutReport) {
  const report_case& c = GetParam();
  wd::initialise();
  wd::start_thread_watch();
  zlb::os::thread<ending_body> never_started;  // dormant: not ended
  wd::thread_watch watch("MON", never_started);
  if (c.enabled) watch.enable();

  int failed_at = 0;
  for (int i = 1; i <= c.feeds && failed_at == 0; ++i) {
    std::string out = feed();
    if (!out.empty()) {
      EXPECT_EQ(out, "WATCHDOG: MON died, rebooting.\n");
      failed_at = i;
    }
    if (c.report_every != 0 && i % c.report_every == 0) watch.toggle();
  }
  EXPECT_EQ(failed_at, c.fails_at);
  EXPECT_EQ(restarts_.count(), c.fails_at != 0 ? 1 : 0);
  EXPECT_EQ(wd::block_toggle.load(), c.fails_at != 0);
  // One feed from initialise, then every feed up to the one that failed.
  int fed = 1 + (c.fails_at != 0 ? c.fails_at : c.feeds);
  EXPECT_EQ(feeds(), fed);
  if (c.fails_at != 0) {
    // After a failed watch the device is never fed again.
    feed();
    EXPECT_EQ(feeds(), fed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchReports,
    ::testing::Values(report_case{"never_enabled", false, 0, 20, 0},
                      report_case{"never_reports", true, 0, 20, 4},
                      report_case{"reports_every_feed", true, 1, 20, 0},
                      report_case{"reports_every_third_feed", true, 3, 30, 0},
                      report_case{"reports_every_fourth_feed", true, 4, 30, 4}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Watchdog, DeadWatchFailsAtTheNextFeed) {
  wd::initialise();
  wd::start_thread_watch();
  zlb::os::thread<ending_body> t;
  wd::thread_watch watch("VPN", t);
  watch.enable();
  EXPECT_EQ(feed(), "");
  watch.dead();
  EXPECT_EQ(feed(), "WATCHDOG: VPN died, rebooting.\n");
  EXPECT_EQ(restarts_.count(), 1);
}

TEST_F(Watchdog, FirstFailedWatchInListOrderIsReportedAlone) {
  wd::initialise();
  wd::start_thread_watch();
  zlb::os::thread<ending_body> t;
  wd::thread_watch first("ONE", t), second("TWO", t);
  {
    wd::thread_watch gone("GONE", t);  // leaves the list with its end
    gone.enable();
  }
  first.enable();
  second.enable();
  first.dead();
  second.dead();
  EXPECT_EQ(feed(), "WATCHDOG: ONE died, rebooting.\n");
  EXPECT_EQ(restarts_.count(), 1);
}

TEST_F(Watchdog, UnopenedDeviceIsNotFedButWatchesAreStillChecked) {
  wd::start_thread_watch();
  zlb::os::thread<ending_body> t;
  wd::thread_watch watch("MON", t);
  watch.enable();
  watch.dead();
  EXPECT_EQ(feed(), "WATCHDOG: MON died, rebooting.\n");
  EXPECT_EQ(feeds(), 0);
  EXPECT_EQ(restarts_.count(), 1);
}

TEST_F(Watchdog, GlobalSwitchOffOnlyFeeds) {
  wd::initialise();
  wd::start_thread_watch();
  wd::enable_thread_watching = false;
  zlb::os::thread<ending_body> t;
  wd::thread_watch watch("MON", t);
  watch.enable();
  watch.dead();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(feed(), "");
  wd::enable_thread_watching = true;
  EXPECT_EQ(feeds(), 6);
  EXPECT_EQ(restarts_.count(), 0);
}

TEST_F(Watchdog, FailureGoesToTheDebugChannelWhenSystemEventsAreOn) {
  zp::testing::datagram_sink collector("/tmp/monitor-log");
  wd::initialise();
  wd::start_thread_watch();
  zlb::os::thread<ending_body> t;
  wd::thread_watch watch("MON", t);
  watch.enable();
  watch.dead();
  feed();
  EXPECT_EQ(collector.receive(), "SYS: watchdog: MON died, rebooting.\n");

  zt::qnv::log::set_mask(0);
  wd::start_thread_watch();
  watch.dead();
  feed();
  zt::qnv::log::set_mask(1u << zt::qnv::log::sys);
  EXPECT_EQ(restarts_.count(), 2);
  EXPECT_EQ(collector.receive(200ms), std::nullopt);
}

// A watched thread that has ended fails at the next feed, however recently it
// reported: normally (state 3) and by an escaped exception (state 4).
class EndedThread : public Watchdog, public ::testing::WithParamInterface<bool> {};

TEST_P(EndedThread, FailsAtTheNextFeed) {
  wd::initialise();
  wd::start_thread_watch();
  ending_body body{GetParam()};
  zlb::os::thread<ending_body> t;
  wd::thread_watch watch("CELL", t);
  t.insert("cell", body, &ending_body::run, 105, 4096, 0);
  watch.enable();
  ASSERT_TRUE(wait_until_ended(t));
  EXPECT_EQ(t.state(), GetParam() ? zlb::os::uhexcept : zlb::os::detached);
  watch.toggle();
  EXPECT_EQ(feed(), "WATCHDOG: CELL died, rebooting.\n");
  EXPECT_EQ(restarts_.count(), 1);
  EXPECT_EQ(reboots(), 1);
}

INSTANTIATE_TEST_SUITE_P(States, EndedThread, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "by_exception" : "normally"; });

// A thread that reports whenever the main thread has fed, until told to stop
// reporting; it then stays alive until told to end.
struct reporter {
  wd::thread_watch* watch = nullptr;
  std::mutex lock;
  std::condition_variable moved;
  int feeds_seen = 0;   // feeds the main thread has made
  int reports = 0;      // reports the thread has made
  bool reporting = true;
  bool done = false;

  void run() {
    std::unique_lock<std::mutex> g(lock);
    while (!done) {
      if (reporting && reports < feeds_seen) {
        watch->toggle();
        ++reports;
        moved.notify_all();
      }
      moved.wait(g);
    }
  }
  // The main thread fed; waits until the thread has reported it.
  void fed() {
    std::unique_lock<std::mutex> g(lock);
    ++feeds_seen;
    moved.notify_all();
    moved.wait_for(g, 10s, [&] { return reports == feeds_seen; });
  }
  void set(bool& flag, bool value) {
    std::lock_guard<std::mutex> g(lock);
    flag = value;
    moved.notify_all();
  }
};

TEST_F(Watchdog, ReportingThreadKeepsTheUnitRunningUntilItStopsReporting) {
  wd::initialise();
  wd::start_thread_watch();
  reporter r;
  zlb::os::thread<reporter> t;
  wd::thread_watch watch("MON", t);
  r.watch = &watch;
  t.insert("mon ", r, &reporter::run, 100, 4096, 0);
  watch.enable();

  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(feed(), "") << "feed " << i;
    r.fed();
  }
  EXPECT_EQ(t.state(), zlb::os::active);
  EXPECT_EQ(restarts_.count(), 0);

  // Still running, but silent: the fourth feed without a report fails it.
  r.set(r.reporting, false);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(feed(), "") << "silent feed " << i;
  EXPECT_EQ(feed(), "WATCHDOG: MON died, rebooting.\n");
  EXPECT_EQ(restarts_.count(), 1);
  EXPECT_EQ(feeds(), 1 + 20 + 4);

  r.set(r.done, true);
  EXPECT_TRUE(wait_until_ended(t));
}

}  // namespace
