// The system's one lock type: a recursive mutex that can trace every
// operation, and the guard that holds one for the life of a scope.
#pragma once

#include <pthread.h>

#include <atomic>

namespace zlb::os {

namespace event {
class condition;
}

class mutex {
 public:
  // With trace set, every operation prints a line on standard output.
  explicit mutex(bool trace = false);
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  // Blocks until held; false (and a trace line) when the system call fails.
  bool lock();
  // Takes the mutex only if it is free (or already held by this thread).
  // Leaves the locked flag as it was.
  bool trylock();
  void unlock();
  // Set by the last successful lock, cleared by the last successful unlock,
  // even while an outer recursive hold remains.
  bool is_locked() const { return locked_.load(std::memory_order_relaxed); }

 private:
  friend class event::condition;
  void trace(const char* op, const char* state) const;
  static void trace_line(const void* self, const char* op, const char* state);

  pthread_mutex_t native_;
  std::atomic<bool> locked_{false};
  const bool trace_;
};

// Locks a mutex for the life of the scope. A failed lock cannot happen with
// a valid recursive mutex; the guard then still unlocks, which only traces.
class mutex_guard {
 public:
  explicit mutex_guard(mutex& m) : m_(m) { m_.lock(); }
  ~mutex_guard() { m_.unlock(); }
  mutex_guard(const mutex_guard&) = delete;
  mutex_guard& operator=(const mutex_guard&) = delete;

 private:
  mutex& m_;
};

}  // namespace zlb::os
