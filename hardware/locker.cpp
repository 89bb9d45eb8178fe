// The owner lock of an LED.
#include "hardware/locker.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>

namespace zt::qnv {

namespace {

// The refusal line, with both owners printed whole.
void refused(const char* what, const std::string& name, void const* stored, void const* owner) {
  char line[256];
  // A long name cuts the line at 255 characters; it never overruns the buffer.
  std::snprintf(line, sizeof line, "Unable to %s %s Locker, storedLocker 0x%" PRIxPTR ", locker 0x%" PRIxPTR, what,
                name.c_str(), reinterpret_cast<std::uintptr_t>(stored), reinterpret_cast<std::uintptr_t>(owner));
  std::cout << line << std::endl;
}

}  // namespace

Locker::Locker(std::string const& name) : name_(name), lock_(false) {}

bool Locker::Lock(void const* owner) {
  void const* stored = nullptr;
  {
    // The guard's scope ends before the refusal is printed, so slow output never holds up other
    // threads. The owner is copied inside it, so the line names the one that caused the refusal.
    zlb::os::mutex_guard g(lock_);
    if (owner != nullptr && owner_ == nullptr) {
      owner_ = owner;
      return true;
    }
    stored = owner_;
  }
  refused("set", name_, stored, owner);
  return false;
}

void Locker::Unlock(void const* owner) {
  void const* stored = nullptr;
  {
    zlb::os::mutex_guard g(lock_);
    // With nobody holding the lock, a null owner matches the stored null and returns silently.
    if (owner == owner_) {
      owner_ = nullptr;
      return;
    }
    stored = owner_;
  }
  refused("unlock", name_, stored, owner);
}

// The answer can be outdated once the mutex is released.
bool Locker::ValidateLock(void const* owner) {
  zlb::os::mutex_guard g(lock_);
  return owner == owner_;
}

bool Locker::Locked() {
  zlb::os::mutex_guard g(lock_);
  return owner_ != nullptr;
}

}  // namespace zt::qnv
