// The re-enterable interrupt section.
#include "zlb/buffers/os-interrupts.h"

#include "zlb/os/error.h"
#include "zlb/os/interrupts.h"

namespace zlb::os {

interrupts::~interrupts() {
  if (!held_) return;
  try {
    restore();
  } catch (error const&) {
    // Restoring a saved mask cannot fail; the lock is released either way.
  }
}

void interrupts::disable() {
  saved_ = os_interrupt_disable();
  held_ = true;
}

void interrupts::restore() {
  held_ = false;
  os_interrupt_enable(saved_);
}

}  // namespace zlb::os
