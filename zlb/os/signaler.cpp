// The signaler: store-and-signal under the data lock, so a receiver that
// tests the value and starts waiting under the same lock misses nothing.
#include "zlb/os/signaler.h"

namespace zlb::os {

namespace {
constexpr int sticky = 1;
constexpr int timed_out = 3;
}  // namespace

signaler::signaler(bool latching, bool single_receiver)
    : latching_(latching), single_receiver_(single_receiver) {}

void signaler::send(int v) {
  if (value_.load() == sticky) return;
  mutex_guard g(data_);
  // Tested again under the lock, so a concurrent sticky send is never
  // overwritten.
  if (value_.load() == sticky) return;
  value_.store(v);
  condition_.signal();
}

int signaler::receive(unsigned long timeout_us) {
  if (value_.load() == sticky) return sticky;
  if (!single_receiver_) return receive_steps(timeout_us);
  mutex_guard r(receiver_);
  return receive_steps(timeout_us);
}

int signaler::receive_steps(unsigned long timeout_us) {
  mutex_guard g(data_);
  int v = value_.load();
  // A sticky value stored since the test in receive() stays stored.
  if (v == sticky) return sticky;
  if (latching_ && v != 0) {
    value_.store(0);
    return v;
  }
  bool signalled = condition_.wait(timeout_us, &data_);
  if (value_.load() == sticky) return sticky;
  if (!signalled) value_.store(timed_out);
  return value_.exchange(0);
}

int signaler::try_receive() { return latching_ ? value_.load() : 0; }

void signaler::reset() {
  mutex_guard g(data_);
  value_.store(0);
}

}  // namespace zlb::os
