// A critical section on the process-wide interrupt lock that can be left and
// entered again within one scope, for code that must give the lock up while
// it waits.
#pragma once

#include <signal.h>

namespace zlb::os {

class interrupts {
 public:
  interrupts() = default;
  // Leaves the section when it is still held.
  ~interrupts();
  interrupts(interrupts const&) = delete;
  interrupts& operator=(interrupts const&) = delete;

  // Takes the interrupt lock and blocks the interrupt signals, keeping the
  // mask that was in force.
  void disable();
  // Puts that mask back and releases the lock.
  void restore();

 private:
  sigset_t saved_;
  bool held_ = false;
};

}  // namespace zlb::os
