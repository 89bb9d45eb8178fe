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

// The calling thread's sections: how deeply nested, and the mask in force
// inside them once a nested section has asked for it. A nested section
// leaves the mask alone, which was set by the outermost one: blocking and
// restoring there would be two system calls that change nothing.
namespace {
thread_local int depth = 0;
thread_local bool inside_known = false;
thread_local sigset_t inside;
// The thread holds the signals for good: every section is as a nested one.
thread_local bool held = false;
}  // namespace

void os_interrupt_hold_signals() {
  if (held) return;
  mutex_guard g(interrupt_lock());
  int r = pthread_sigmask(SIG_BLOCK, &interrupt_signals(), nullptr);
  if (r != 0) throw error("os_interrupt_hold_signals", system_error_text(r));
  // Inside a section the outermost one's restore would undo the hold.
  if (depth == 0) {
    pthread_sigmask(SIG_SETMASK, nullptr, &inside);
    inside_known = true;
    held = true;
  }
}

sigset_t os_interrupt_disable() {
  const sigset_t& set = interrupt_signals();
  mutex& lock = interrupt_lock();
  lock.lock();
  if (depth > 0 || held) {
    if (!inside_known) {
      pthread_sigmask(SIG_SETMASK, nullptr, &inside);
      inside_known = true;
    }
    ++depth;
    return inside;
  }
  sigset_t saved;
  int r = pthread_sigmask(SIG_BLOCK, &set, &saved);
  if (r != 0) {
    // Nobody will call enable for a section that never began.
    lock.unlock();
    throw error("os_interrupt_disable", system_error_text(r));
  }
  depth = 1;
  inside_known = false;
  return saved;
}

void os_interrupt_enable(sigset_t saved) {
  int r = 0;
  if (depth > 1 || held) {
    --depth;
  } else {
    depth = 0;
    inside_known = false;
    r = pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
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
