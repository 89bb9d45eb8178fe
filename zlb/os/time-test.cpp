// Sleeping and uptime through the platform clock.
#include "zlb/os/time.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"

using namespace std::chrono_literals;
namespace zp = zt::platform;

namespace {

// TearDown withdraws the clock before the fixture, and the clock inside it, is destroyed.
class OsTime : public ::testing::Test {
 protected:
  void SetUp() override { zp::use_clock(&clock); }
  void TearDown() override { zp::use_clock(nullptr); }
  // Moves on every sleep by the time slept.
  zp::simulated_clock clock{true, 100s};
};

TEST_F(OsTime, DelaySleepsTheMicrosecondsAsked) {
  const struct {
    unsigned long us;
    std::chrono::nanoseconds slept;
  } cases[] = {
      {0, 0ns}, {1, 1000ns}, {999999, 999999000ns}, {1000000, 1s}, {2500000, 2500ms}, {1800000000, 1800s},
  };
  // delay splits the request into seconds and a remainder: 2500000 becomes 2 s plus 500000 * 1000
  // ns, while 999999 stays wholly in the nanosecond part.
  for (const auto& c : cases) {
    auto before = clock.monotonic();
    zlb::os::delay(c.us);
    EXPECT_EQ(clock.monotonic() - before, c.slept) << c.us;
  }
}

TEST_F(OsTime, UptimeCountsWholeSecondsAndElapsedEitherWay) {
  EXPECT_EQ(zlb::os::uptime(), 100u);
  // 100.999 s is still cut to 100; one more millisecond makes 101.
  clock.advance(999ms);
  EXPECT_EQ(zlb::os::uptime(), 100u);
  clock.advance(1ms);
  EXPECT_EQ(zlb::os::uptime(), 101u);
  const struct {
    unsigned long start, expected;
  } cases[] = {{101, 0}, {90, 11}, {0, 101}, {150, 49}};
  // The clock reads 101 s by now, so a start of 150 lies ahead of it and gives 150 - 101 = 49.
  for (const auto& c : cases) EXPECT_EQ(zlb::os::elapsed(c.start), c.expected) << c.start;
}

std::atomic<int> handled{0};
void on_signal(int) { ++handled; }

// On the host clock: a signal handler that runs during the sleep does not
// end it early.
TEST(OsDelay, SleepGoesOnAfterASignalHandlerRan) {
  struct sigaction sa = {}, old;
  sa.sa_handler = on_signal;  // no SA_RESTART: the sleep sees EINTR
  sigaction(SIGUSR2, &sa, &old);
  handled = 0;
  std::atomic<bool> sleeping{false};
  double took = 0;
  std::thread sleeper([&] {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    sleeping = true;
    zlb::os::delay(300000);
    clock_gettime(CLOCK_MONOTONIC, &b);
    took = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  });
  while (!sleeping) std::this_thread::sleep_for(1ms);
  // The flag is raised just before delay is called, so this pause gives the sleeper time to be in
  // its sleep when the signal comes.
  std::this_thread::sleep_for(50ms);
  pthread_kill(sleeper.native_handle(), SIGUSR2);
  // The join also makes took, a plain double, readable here.
  sleeper.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(handled, 1);
  EXPECT_GE(took, 0.3);
}

}  // namespace
