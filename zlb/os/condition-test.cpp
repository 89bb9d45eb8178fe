// Conditions: deadlines, time-outs on the monotonic (or simulated) clock,
// lost and kept signals, and waiters that share a mutex.
#include "zlb/os/condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "zlb/os/os-test-support.h"

using namespace std::chrono_literals;
using zlb::os::mutex;
using zlb::os::mutex_guard;
using zlb::os::event::condition;
using zlb::os::event::logged_condition;
using zlb::os::testing::simulated_time;

namespace {

struct deadline_case {
  timespec now;
  unsigned long timeout_us;
  timespec expected;
};

TEST(ConditionDeadline, CarriesNanosecondsIntoSeconds) {
  const deadline_case cases[] = {
      {{100, 600000000}, 1500000, {102, 100000000}},
      {{100, 0}, 2500000, {102, 500000000}},
      {{7, 999999999}, 1, {8, 999}},
      {{7, 400000000}, 600000, {8, 0}},
      {{7, 5}, 999999, {7, 999999005}},
  };
  for (const auto& c : cases) {
    timespec d = zlb::os::event::deadline_after(c.now, c.timeout_us);
    EXPECT_EQ(d.tv_sec, c.expected.tv_sec) << c.timeout_us;
    EXPECT_EQ(d.tv_nsec, c.expected.tv_nsec) << c.timeout_us;
  }
}

using ConditionTime = simulated_time;

TEST_F(ConditionTime, TimedWaitEndsAtItsDeadlineWhateverTheWallClockDoes) {
  for (bool own_mutex : {false, true}) {
    condition c;
    mutex m;
    std::atomic<bool> done{false};
    bool result = true;
    auto start = clock.monotonic();
    std::thread waiter([&] {
      if (own_mutex) {
        mutex_guard g(m);
        result = c.wait(1500000, &m);
      } else {
        result = c.wait(1500000, nullptr);
      }
      done = true;
    });
    // Steps of the wall clock, forwards by a day and back by a year, change
    // nothing: the wait follows the monotonic clock.
    clock.advance(500ms);
    clock.set_wall({clock.wall().tv_sec + 86400, 0});
    std::this_thread::sleep_for(20ms);
    clock.set_wall({clock.wall().tv_sec - 365 * 86400, 0});
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done);
    run_until(done, start, 1500ms);
    waiter.join();
    EXPECT_FALSE(result) << own_mutex;
  }
}

TEST_F(ConditionTime, SignalBeforeTheWaitIsLost) {
  condition c;
  c.signal();
  std::atomic<bool> done{false};
  bool result = true;
  auto start = clock.monotonic();
  std::thread waiter([&] {
    result = c.wait(1000000, nullptr);
    done = true;
  });
  run_until(done, start, 1s);
  waiter.join();
  EXPECT_FALSE(result);
}

TEST(Condition, HostTimedWaitLastsItsTimeOnTheMonotonicClock) {
  condition c;
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  EXPECT_FALSE(c.wait(100000, nullptr));
  clock_gettime(CLOCK_MONOTONIC, &b);
  double took = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_GE(took, 0.1);
}

// The waiter holds m from announcing itself until it waits, so a signaller
// that takes m after the announcement finds it waiting.
TEST(Condition, SignalWakesTheWaiterThatReleasedItsMutex) {
  for (unsigned long timeout : {0UL, 30000000UL}) {
    condition c;
    mutex m;
    bool waiting = false;
    bool result = false;
    bool held_on_return = false;
    std::thread waiter([&] {
      mutex_guard g(m);
      waiting = true;
      result = c.wait(timeout, &m);
      // Held again on return.
      std::thread([&] { held_on_return = !m.trylock(); }).join();
    });
    for (;;) {
      mutex_guard g(m);
      if (waiting) {
        c.signal();
        break;
      }
    }
    waiter.join();
    EXPECT_TRUE(result) << timeout;
    EXPECT_TRUE(held_on_return);
  }
}

TEST(Condition, UntimedWaitBlocksUntilASignalComesAfterIt) {
  condition c;
  c.signal();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    c.wait(0, nullptr);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "an earlier signal woke it";
  while (!done) {
    c.signal();
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
}

// Shared state left alive when a test gives up on stuck threads.
struct two_waiters {
  mutex m;
  std::atomic<int> done{0};
  std::thread a, b;
  void finish(bool ok) {
    if (ok) {
      a.join();
      b.join();
    } else {
      a.detach();
      b.detach();
    }
  }
};

template <class Cond>
void two_waiters_sharing_a_mutex_both_return() {
  auto* s = new two_waiters;
  auto* c = new Cond;
  auto wait = [s, c] {
    mutex_guard g(s->m);
    c->wait(0, &s->m);
    ++s->done;
  };
  s->a = std::thread(wait);
  s->b = std::thread(wait);
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 5000 && s->done < 2; ++i) {
    // Not blocking on m, so that a stuck waiter holding it fails the test
    // instead of hanging it.
    if (s->m.trylock()) {
      c->signal();
      s->m.unlock();
    }
    std::this_thread::sleep_for(1ms);
  }
  bool ok = s->done == 2;
  EXPECT_TRUE(ok) << "waiters sharing a mutex blocked each other";
  s->finish(ok);
  if (ok) {
    delete c;
    delete s;
  }
}

// The second waiter must not hold the mutex the first one needs back.
TEST(Condition, TwoWaitersSharingAMutexBothReturn) {
  two_waiters_sharing_a_mutex_both_return<condition>();
}

TEST(LoggedCondition, TwoWaitersSharingAMutexBothReturn) {
  two_waiters_sharing_a_mutex_both_return<logged_condition>();
}

TEST(LoggedCondition, KeepsASignalGivenBeforeTheWait) {
  for (bool own_mutex : {false, true}) {
    logged_condition c;
    mutex m;
    mutex* arg = own_mutex ? &m : nullptr;
    mutex_guard g(m);
    c.signal();
    c.signal();
    EXPECT_TRUE(c.signal_logged());
    // Returns at once, not after the half minute.
    EXPECT_TRUE(c.wait(30000000, arg));
    EXPECT_FALSE(c.signal_logged());
    // Both signals were consumed by that one wait.
    EXPECT_FALSE(c.wait(20000, arg));
    c.signal();
    EXPECT_TRUE(c.wait(0, arg));
  }
}

// The signaller spins until the waiter is about to test, so its signal
// often lands between the waiter's test and its wait.
TEST(LoggedCondition, NoSignalIsLostBetweenTestAndWait) {
  logged_condition c;
  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    for (int seen = 0; !stop;) {
      if (round.load() == seen) continue;
      seen = round.load();
      c.signal();
    }
  });
  for (int i = 1; i <= 20000; ++i) {
    round = i;
    if (!c.wait(10000000, nullptr)) {
      ADD_FAILURE() << "signal lost in round " << i;
      break;
    }
  }
  stop = true;
  signaller.join();
}

using LoggedConditionTime = simulated_time;

TEST_F(LoggedConditionTime, TimesOutAndClearsLikeTheCondition) {
  logged_condition c;
  std::atomic<bool> done{false};
  bool result = true;
  auto start = clock.monotonic();
  std::thread waiter([&] {
    result = c.wait(2000000, nullptr);
    done = true;
  });
  run_until(done, start, 2s);
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(c.signal_logged());
}

}  // namespace
