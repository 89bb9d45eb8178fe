// The process-wide interrupt lock and its signal set.
#include "zlb/os/interrupts.h"

#include <pthread.h>

#include "zlb/os/error.h"
#include "zlb/os/mutex.h"

namespace zlb::os {

namespace {

// Built on first use and never destroyed, so that code running before main
// or in threads still alive at exit can take it.
mutex& interrupt_lock() {
  static mutex* lock = new mutex(false);
  return *lock;
}

const sigset_t& interrupt_signals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigfillset(&s);
    for (int sig : {SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGCONT}) sigdelset(&s, sig);
    return s;
  }();
  return set;
}

}  // namespace

sigset_t os_interrupt_disable() {
  const sigset_t& set = interrupt_signals();
  mutex& lock = interrupt_lock();
  lock.lock();
  sigset_t saved;
  int r = pthread_sigmask(SIG_BLOCK, &set, &saved);
  if (r != 0) {
    // Nobody will call enable for a section that never began.
    lock.unlock();
    throw error("os_interrupt_disable", system_error_text(r));
  }
  return saved;
}

void os_interrupt_enable(sigset_t saved) {
  int r = pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  interrupt_lock().unlock();
  if (r != 0) throw error("os_interrupt_enable", system_error_text(r));
}

interrupts_guard::~interrupts_guard() {
  // Restoring a mask saved by the system cannot fail; should it, the lock
  // has been released already and a destructor must not throw.
  try {
    os_interrupt_enable(saved_);
  } catch (const error&) {
  }
}

}  // namespace zlb::os
