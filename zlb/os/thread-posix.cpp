// The system part of the threads: creating, ending and scheduling POSIX
// threads for the records, and the thread trace (ZT_THREAD_TRACE).
//
// A record moves dormant -> ready (insert) -> active (its thread begins)
// -> detached or uhexcept (erase, the function's end, or an escaping
// exception), and may be inserted again from there. The record's guard
// serialises these moves; the state itself is atomic so that pollers can
// read it at any time. When a thread ends itself the state changes last,
// after the guard is released, so a poller that sees it ended may insert
// the record again, or destroy it, at once.
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "zlb/os/error.h"
#include "zlb/os/thread.h"

#if defined(__SANITIZE_ADDRESS__)
// A cancelled thread unwinds out of frames that AddressSanitizer had
// poisoned and never unpoisons; its own stack clean-up then checks a
// sigaltstack() result written into that stale region and reports an
// overflow that is not there. Only that interceptor is excused.
extern "C" const char* __asan_default_suppressions() { return "interceptor_name:sigaltstack\n"; }
#endif

namespace zlb::os {

std::atomic<unsigned int> thread_created{0};

namespace {

constexpr unsigned long stack_margin = 2048;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned long stack_minimum = 262144;
#else
constexpr unsigned long stack_minimum = 65536;
#endif

std::atomic<unsigned long> stack_total{0};
std::atomic<bool> realtime{false};

// Looked up at every insert and erase, so tracing can be switched on in a
// running process.
bool tracing() {
  const char* v = std::getenv("ZT_THREAD_TRACE");
  return v != nullptr && std::strtol(v, nullptr, 0) != 0;
}

const void* as_pointer(unsigned long id) { return reinterpret_cast<const void*>(id); }

}  // namespace

const unsigned long thread_stack_minimum = stack_minimum;

unsigned long thread_stack_total() { return stack_total.load(); }

unsigned long thread_stack_granted(int stack) {
  long wanted = static_cast<long>(stack) + static_cast<long>(stack_margin);
  return wanted > static_cast<long>(stack_minimum) ? static_cast<unsigned long>(wanted) : stack_minimum;
}

// No null-reference check: see thread<T>::dispatch.
__attribute__((no_sanitize("null"))) void* thread_entry(void* record) {
  auto* t = static_cast<thread_os_iface*>(record);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  bool escaped = false;
  try {
    t->dispatch();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "ERROR: Unexpected exception caught at " << __FILE__ << ":" << __LINE__ << " thread_entry\n";
    escaped = true;
  }
  // The record must not go on claiming a thread that has gone.
  if (escaped) t->erase(uhexcept);
  return nullptr;
}

void thread_os_iface::insert(const std::string& name, int priority, int stack, unsigned int) {
  mutex_guard g(guard_);
  thread_states s = state_.load();
  if (s == active) throw error("thread::insert:", "Cannot restart an inserted thread with new parameters");
  // A thread that is starting keeps the parameters it was started with.
  if (s == ready) throw error("thread::insert: restart: " + name, "already running");
  name_ = name;
  requested_priority_.store(priority);
  stack_.store(stack);
  insert();
}

void thread_os_iface::insert() {
  mutex_guard g(guard_);
  if (name_.empty() || requested_priority_.load() == 0 || stack_.load() == 0)
    throw error("thread::insert:", "No thread parameters have been specified");
  priority_.store(requested_priority_.load());
  thread_states s = state_.load();
  if (s == ready || s == active) throw error("thread::insert: restart: " + name_, "already running");

  thread_insert(*this);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sched_param param{};
  if (realtime.load()) {
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    param.sched_priority = standard_to_posix(requested_priority_.load());
  } else {
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  }
  pthread_attr_setschedparam(&attr, &param);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  unsigned long size = thread_stack_granted(stack_.load());
  unsigned long total = stack_total.fetch_add(size) + size;
  int r = pthread_attr_setstacksize(&attr, size);
  if (r != 0) {
    pthread_attr_destroy(&attr);
    // A record that did not start is not left in the registry.
    thread_remove(*this);
    throw error("thread::insert: set stack size: " + name_, system_error_text(r));
  }

  unsigned int n = thread_created.fetch_add(1);
  state_.store(ready);
  // The new thread waits on the guard before it begins, so it finds its
  // identity stored.
  pthread_t created = 0;
  r = pthread_create(&created, &attr, thread_entry, this);
  pthread_attr_destroy(&attr);
  if (r == 0) id_.store(static_cast<unsigned long>(created));

  if (tracing()) {
    std::ostringstream line;
    line << "INSERTING: [" << static_cast<const void*>(this) << "] " << name_ << ":" << n
         << " priority:" << priority_.load() << ", stack:" << stack_.load() << ", stack-total:" << total
         << ", r:" << r << ", id" << as_pointer(static_cast<unsigned long>(created)) << " by "
         << as_pointer(thread_self()) << "\n";
    std::cout << line.str();
    print_backtrace();
  }

  if (r != 0) {
    // Back to dormant: no thread will ever take the record out of ready.
    state_.store(dormant);
    thread_remove(*this);
    throw error("thread::insert: create: " + name_, system_error_text(r));
  }
}

bool thread_os_iface::begin_dispatch() {
  mutex_guard g(guard_);
  thread_states expected = ready;
  return state_.compare_exchange_strong(expected, active);
}

void thread_os_iface::erase(thread_states s) {
  bool exit_self = false;
  {
    mutex_guard g(guard_);
    if (tracing()) {
      trace_erasing(s);
      print_backtrace();
    }
    thread_states now = state_.load();
    if ((s != detached && s != uhexcept) || (now != ready && now != active)) return;
    if (id_.load() == thread_self()) {
      signal_erasing();
      thread_remove(*this);
      id_.store(no_thread);
      exit_self = true;
    } else {
      state_.store(s);
      signal_erasing();
      unsigned long id = id_.load();
      // The thread ends at its next cancellation point, unwinding its stack.
      if (id != no_thread) pthread_cancel(static_cast<pthread_t>(id));
      thread_remove(*this);
      id_.store(no_thread);
    }
  }
  if (exit_self) {
    // The last touch of the record: once a poller sees it ended, the owner
    // may start it again or destroy it.
    state_.store(s);
    pthread_exit(nullptr);
  }
}

void thread_os_iface::trace_erasing(thread_states s) const {
  thread_states now = state_.load();
  std::ostringstream line;
  line << "ERASING: [" << static_cast<const void*>(this) << "] "
       << " s:" << thread_state_name(s) << "[" << static_cast<int>(s) << "]"
       << " (" << thread_state_name(now) << "[" << static_cast<int>(now) << "]) "
       << " '" << name_ << "' (" << as_pointer(id_.load()) << ") "
       << " by " << as_pointer(thread_self()) << "\n";
  std::cout << line.str();
}

int thread_os_iface::set_priority(int p) {
  mutex_guard g(guard_);
  int previous = priority_.load();
  thread_states s = state_.load();
  unsigned long id = id_.load();
  // Without a system thread there is nothing to schedule yet.
  if (id != no_thread && (s == ready || s == active)) {
    sched_param param{};
    param.sched_priority = standard_to_posix(p);
    int r = pthread_setschedparam(static_cast<pthread_t>(id), SCHED_FIFO, &param);
    if (r != 0) throw error("thread::set_priority", system_error_text(r));
  }
  priority_.store(p);
  if (s == dormant || s == ready) requested_priority_.store(p);
  return previous;
}

unsigned long thread_self() { return static_cast<unsigned long>(pthread_self()); }

std::string thread_id_text(unsigned long id) {
  char text[32];
  std::snprintf(text, sizeof text, "%08lx", id);
  return text;
}

int thread_adjust_self_priority(int p) {
  sched_param param{};
  param.sched_priority = standard_to_posix(p);
  int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (r != 0) throw error("thread::set_priority", system_error_text(r));
  return 0;
}

void enable_realtime_threading() { realtime.store(true); }
void disable_realtime_threading() { realtime.store(false); }

void print_backtrace() {}

int standard_to_posix(int p) {
  if (p > 255) p = 255;
  if (p < 0) p = 1;
  return p / 7;
}

int posix_to_standard(int q) {
  long p = static_cast<long>(q) * 7;
  if (p > 255) return 255;
  if (p < 0) return 1;
  return static_cast<int>(p);
}

}  // namespace zlb::os
