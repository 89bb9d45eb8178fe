// Timed waits between threads: a condition that admits one waiter at a time,
// and a logged condition that also keeps a signal given while nobody waits.
// Time-outs are in microseconds and run on the monotonic clock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "zlb/os/mutex.h"

namespace zlb::os::event {

// The time `timeout_us` after `now`, with whole seconds carried out of the
// nanoseconds.
timespec deadline_after(const timespec& now, unsigned long timeout_us);

class condition {
 public:
  condition();
  // Wakes every waiter before the condition goes away.
  virtual ~condition();
  condition(const condition&) = delete;
  condition& operator=(const condition&) = delete;

  // Waits until signalled (true) or until timeout_us has passed (false);
  // 0 waits without limit. With m given the caller holds it; it is released
  // while waiting and held again on return. Throws zlb::os::error
  // ("event::condition::wait", "unhandled error") when the system wait fails.
  virtual bool wait(unsigned long timeout_us, mutex* m);
  // Wakes the waiter, if there is one; otherwise the signal is lost.
  virtual void signal();

 protected:
  // Takes `gate` for the caller, who may hold `m`. When the gate is busy,
  // m is let go while blocking, so the thread inside the wait can take m
  // back on its way out instead of both blocking for ever.
  static void enter(mutex& gate, mutex* m);
  // Waits on the condition variable with `held`, which the caller holds.
  bool wait_held(unsigned long timeout_us, mutex& held);

  mutex inner_;

 private:
  mutex waiter_;
  pthread_cond_t cv_;
  // Counts signals, so that a wait whose time ran out just as a signal came
  // (or that was between two slices of the simulated clock) still sees it.
  std::atomic<unsigned long> signals_{0};
};

class logged_condition : public condition {
 public:
  // True at once when a signal was given since the last wait; otherwise as
  // condition::wait. Either way the kept signal is cleared.
  bool wait(unsigned long timeout_us, mutex* m) override;
  // Keeps the signal, then wakes the waiter.
  void signal() override;
  bool signal_logged() const { return signalled_.load(); }

 private:
  bool logged_wait(unsigned long timeout_us, mutex& held);

  mutex log_;
  std::atomic<bool> signalled_{false};
};

}  // namespace zlb::os::event
