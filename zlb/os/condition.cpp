// Conditions on the monotonic clock, following the simulated clock in tests.
//
// The condition variable's clock is CLOCK_MONOTONIC, so a step of the wall
// clock (SNTP, the operator, the cellular network) neither stretches a wait
// nor cuts it short. When a test has installed a simulated clock, a timed
// wait instead sleeps in short real slices and ends once the simulated clock
// has passed its deadline; a signal still wakes it at once, since the slices
// wait on the same condition variable.
#include "zlb/os/condition.h"

#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "zlb/os/error.h"

namespace zlb::os::event {

namespace {

constexpr long nanos_per_second = 1000000000L;
// How often a wait on the simulated clock looks at it again.
constexpr unsigned long simulated_slice_us = 1000;

// Unlocks a mutex that the scope already holds.
class release_on_exit {
 public:
  explicit release_on_exit(mutex& m) : m_(m) {}
  ~release_on_exit() { m_.unlock(); }
  release_on_exit(const release_on_exit&) = delete;
  release_on_exit& operator=(const release_on_exit&) = delete;

 private:
  mutex& m_;
};

timespec monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

[[noreturn]] void unhandled() { throw zlb::os::error("event::condition::wait", "unhandled error"); }

}  // namespace

timespec deadline_after(const timespec& now, unsigned long timeout_us) {
  timespec d;
  d.tv_sec = now.tv_sec + static_cast<time_t>(timeout_us / 1000000UL);
  d.tv_nsec = now.tv_nsec + static_cast<long>(timeout_us % 1000000UL) * 1000L;
  if (d.tv_nsec >= nanos_per_second) {
    d.tv_sec += 1;
    d.tv_nsec -= nanos_per_second;
  }
  return d;
}

condition::condition() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cv_, &attr);
  pthread_condattr_destroy(&attr);
}

condition::~condition() {
  pthread_cond_broadcast(&cv_);
  pthread_cond_destroy(&cv_);
}

void condition::enter(mutex& gate, mutex* m) {
  if (m == nullptr) {
    gate.lock();
    return;
  }
  if (gate.trylock()) return;
  m->unlock();
  gate.lock();
  m->lock();
}

bool condition::wait(unsigned long timeout_us, mutex* m) {
  enter(waiter_, m);
  release_on_exit w(waiter_);
  if (m != nullptr) return wait_held(timeout_us, *m);
  mutex_guard g(inner_);
  return wait_held(timeout_us, inner_);
}

bool condition::wait_held(unsigned long timeout_us, mutex& held) {
  if (timeout_us == 0) {
    if (pthread_cond_wait(&cv_, &held.native_) != 0) unhandled();
    return true;
  }
  // Signals counted from here on end the wait even when the system wait
  // itself reports a time-out: glibc may hand a signal that coincides with
  // the deadline to no one.
  const unsigned long seen = signals_.load();
  auto& clk = zt::platform::current_clock();
  if (clk.simulated()) {
    auto deadline = clk.monotonic() + std::chrono::microseconds(timeout_us);
    for (;;) {
      timespec slice = deadline_after(monotonic_now(), simulated_slice_us);
      int r = pthread_cond_timedwait(&cv_, &held.native_, &slice);
      if (r == 0) return true;
      if (r == ETIMEDOUT) {
        if (signals_.load() != seen) return true;
        if (clk.monotonic() >= deadline) return false;
      } else if (r != EINTR) {
        unhandled();
      }
    }
  }
  timespec deadline = deadline_after(monotonic_now(), timeout_us);
  for (;;) {
    int r = pthread_cond_timedwait(&cv_, &held.native_, &deadline);
    if (r == 0) return true;
    if (r == ETIMEDOUT) return signals_.load() != seen;
    if (r != EINTR) unhandled();
  }
}

void condition::signal() {
  signals_.fetch_add(1);
  pthread_cond_signal(&cv_);
}

bool logged_condition::wait(unsigned long timeout_us, mutex* m) {
  enter(log_, m);
  release_on_exit l(log_);
  if (m != nullptr) return logged_wait(timeout_us, *m);
  // Without the caller's mutex the kept signal is tested, and the wait
  // begun, under the inner lock, which signal() takes as well: a signal
  // given between the test and the wait is then not lost.
  mutex_guard i(inner_);
  return logged_wait(timeout_us, inner_);
}

bool logged_condition::logged_wait(unsigned long timeout_us, mutex& held) {
  if (signalled_.exchange(false)) return true;
  bool woken = condition::wait(timeout_us, &held);
  // A signal that came just as the time ran out still counts.
  bool kept = signalled_.exchange(false);
  return woken || kept;
}

void logged_condition::signal() {
  mutex_guard g(inner_);
  signalled_.store(true);
  condition::signal();
}

}  // namespace zlb::os::event
