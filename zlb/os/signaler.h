// A one-value mailbox between threads. 0 means nothing pending, 1 is sticky
// (kept until reset), 3 is what a timed-out receive returns; other values
// pass through as sent.
#pragma once

#include <atomic>

#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"

namespace zlb::os {

class signaler {
 public:
  // latching: a value sent while no receiver waits stays for the next
  // receive. single_receiver: receivers take turns on the receiver lock.
  signaler(bool latching, bool single_receiver);
  signaler(const signaler&) = delete;
  signaler& operator=(const signaler&) = delete;

  // Stores and signals v; ignored once the sticky 1 is stored.
  void send(int v);
  // The value sent (see above), 1 while sticky, 3 on time-out; 0 waits
  // without limit.
  int receive(unsigned long timeout_us);
  // Latching: the pending value, left in place. Otherwise 0.
  int try_receive();
  // Clears the pending value, the sticky 1 included.
  void reset();

 private:
  int receive_steps(unsigned long timeout_us);

  const bool latching_;
  const bool single_receiver_;
  std::atomic<int> value_{0};
  event::condition condition_;
  mutex data_;
  mutex receiver_;
};

}  // namespace zlb::os
