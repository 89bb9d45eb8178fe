// An owner lock with a name: while an owner holds it, only that owner passes
// ValidateLock; while nobody does, only the null owner.
#pragma once

#include "zlb/os/mutex.h"

#include <string>

namespace zt::qnv {

class Locker {
 public:
  explicit Locker(std::string const& name);
  virtual ~Locker() = default;
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  // Stores owner when it is not null and nobody holds the lock (the same
  // owner twice fails too); otherwise prints "Unable to set ..." and gives
  // false.
  bool Lock(void const* owner);
  // Clears the owner when it is the one stored; otherwise prints "Unable to
  // unlock ...". A null owner while nobody holds the lock does nothing.
  void Unlock(void const* owner);
  bool ValidateLock(void const* owner);
  bool Locked();

  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  void const* owner_ = nullptr;
  zlb::os::mutex lock_;
};

}  // namespace zt::qnv
