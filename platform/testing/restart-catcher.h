// Test fixture: catches the unit's restart, so that a test sees that it was
// asked for and goes on instead of ending.
#pragma once

#include <atomic>

namespace zt::platform::testing {

// Installs a restart hook for the life of the object (one at a time).
class restart_catcher {
 public:
  restart_catcher();
  ~restart_catcher();
  restart_catcher(const restart_catcher&) = delete;
  restart_catcher& operator=(const restart_catcher&) = delete;

  // Restarts asked for since construction.
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

}  // namespace zt::platform::testing
