// Markers of the stretches where a handler touches its own state. Handlers
// run in the serial server's event-loop thread, and other threads reach them
// only with that loop paused, so neither marker takes or releases a lock.
#pragma once

#include "zlb/os/mutex.h"

namespace zlb::serial {

class mutex_guard {
 public:
  explicit mutex_guard(zlb::os::mutex&) {}
  mutex_guard(mutex_guard const&) = delete;
  mutex_guard& operator=(mutex_guard const&) = delete;
};

class mutex_unguard {
 public:
  explicit mutex_unguard(zlb::os::mutex&) {}
  mutex_unguard(mutex_unguard const&) = delete;
  mutex_unguard& operator=(mutex_unguard const&) = delete;
};

}  // namespace zlb::serial
