// The interrupt lock: one process-wide critical section that also blocks,
// in the holding thread, every signal but the fault signals, SIGTRAP,
// SIGABRT and SIGCONT. Sections nest within a thread.
#pragma once

#include <signal.h>

namespace zlb::os {

// Takes the interrupt lock, blocks the interrupt signals and returns the
// signal mask that was in force before.
sigset_t os_interrupt_disable();
// Puts the saved mask back, then releases the interrupt lock.
void os_interrupt_enable(sigset_t saved);
// Blocks the interrupt signals in the calling thread for the rest of its
// life, for a thread that takes no signals (an event loop's own): its
// sections then only take the lock, without a system call. Programs it
// starts get a mask of their own (zlb::os::process).
void os_interrupt_hold_signals();

// The critical section for the life of a scope.
class interrupts_guard {
 public:
  interrupts_guard() : saved_(os_interrupt_disable()) {}
  ~interrupts_guard();
  interrupts_guard(const interrupts_guard&) = delete;
  interrupts_guard& operator=(const interrupts_guard&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace zlb::os
