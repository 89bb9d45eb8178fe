// Observable values and their observers: an owner publishes a value, the
// observers registered with it are told of every change (and of every
// initial value) in registration order, inside the value's own mutex, so two
// changes never reach an observer out of order. An observer must therefore
// never call back into the value that notifies it.
#pragma once

#include <algorithm>
#include <vector>

#include "zlb/os/mutex.h"

namespace zt::qnv::Gre {

template <typename T>
class MonitorIf;

template <typename T>
class MonitorableIf {
 public:
  virtual ~MonitorableIf() = default;
  virtual T MonitorValue() const = 0;
  virtual void MonitorRegister(MonitorIf<T>& observer) = 0;
  virtual void MonitorUnRegister(MonitorIf<T> const& observer) = 0;
};

template <typename T>
class MonitorIf {
 public:
  virtual ~MonitorIf() = default;
  virtual void MonitorCbNotify(T value) = 0;
  // The value is going away: forget it.
  virtual void MonitorCbUnRegister(MonitorableIf<T> const& value) = 0;
};

template <typename T>
class MonitoredObject : public MonitorableIf<T> {
 public:
  explicit MonitoredObject(T initial) : value_(initial) {}
  ~MonitoredObject() override {
    zlb::os::mutex_guard g(lock_);
    while (!observers_.empty()) {
      MonitorIf<T>* o = observers_.front();
      observers_.erase(observers_.begin());
      o->MonitorCbUnRegister(*this);
    }
  }
  MonitoredObject(const MonitoredObject&) = delete;
  MonitoredObject& operator=(const MonitoredObject&) = delete;

  // Stores the value and tells every observer, changed or not.
  void InitialValue(T value) {
    zlb::os::mutex_guard g(lock_);
    value_ = value;
    for (MonitorIf<T>* o : observers_) o->MonitorCbNotify(value);
  }
  // Tells the observers only when the value changes.
  void Set(T value) {
    zlb::os::mutex_guard g(lock_);
    if (value == value_) return;
    InitialValue(value);
  }
  T MonitorValue() const override {
    zlb::os::mutex_guard g(lock_);
    return value_;
  }
  void MonitorRegister(MonitorIf<T>& observer) override {
    zlb::os::mutex_guard g(lock_);
    observers_.push_back(&observer);
  }
  void MonitorUnRegister(MonitorIf<T> const& observer) override {
    zlb::os::mutex_guard g(lock_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer), observers_.end());
  }

 private:
  T value_;
  mutable zlb::os::mutex lock_;
  std::vector<MonitorIf<T>*> observers_;
};

}  // namespace zt::qnv::Gre
