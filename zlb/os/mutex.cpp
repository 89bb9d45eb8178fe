// The recursive mutex with its optional trace on standard output.
#include "zlb/os/mutex.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "zlb/os/error.h"

namespace zlb::os {

mutex::mutex(bool trace) : trace_(trace) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&native_, &attr);
  pthread_mutexattr_destroy(&attr);
  this->trace("mutex::mutex", "create");
}

mutex::~mutex() {
  int r = pthread_mutex_destroy(&native_);
  if (r == 0)
    trace("mutex::mutex", "destroy");
  else if (r == EBUSY)
    trace("mutex::mutex", "destroy while still locked");
  else
    trace("mutex::mutex:destroy", system_error_text(r).c_str());
}

bool mutex::lock() {
  trace("lock", "locking");
  int r = pthread_mutex_lock(&native_);
  if (r != 0) {
    trace("lock (error)", system_error_text(r).c_str());
    return false;
  }
  locked_.store(true, std::memory_order_relaxed);
  trace("lock", "locked");
  return true;
}

bool mutex::trylock() {
  int r = pthread_mutex_trylock(&native_);
  if (r != 0) {
    trace("trylock (error)", system_error_text(r).c_str());
    return false;
  }
  trace("trylock", "locked");
  return true;
}

void mutex::unlock() {
  // Cleared while still held, so that a thread taking the mutex next is not
  // overwritten by this one.
  bool was = locked_.exchange(false, std::memory_order_relaxed);
  const bool tracing = trace_;
  int r = pthread_mutex_unlock(&native_);
  if (r != 0) {
    locked_.store(was, std::memory_order_relaxed);
    trace("unlock (error)", system_error_text(r).c_str());
    return;
  }
  // Once released, the mutex may be taken and destroyed by another thread at
  // once: no member may be read from here on.
  if (tracing) trace_line(this, "unlock", "unlocked");
}

void mutex::trace(const char* op, const char* state) const {
  if (trace_) trace_line(this, op, state);
}

void mutex::trace_line(const void* self, const char* op, const char* state) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "mutex[%8p] %8p: ", self,
                reinterpret_cast<void*>(pthread_self()));
  // One write per line, so lines of several threads do not mix.
  std::string line = std::string(prefix) + op + ": " + state + "\n";
  std::cout << line;
}

}  // namespace zlb::os
