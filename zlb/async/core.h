// The select event loop. A core serves its clients in insertion order, in a
// thread of its own named "core" or in the caller of start(). Other threads
// change its clients and timers only while the loop is parked, which a
// core::guard arranges; inside the loop's own callbacks a guard does nothing.
#pragma once

#include <atomic>
#include <vector>

#include "zlb/async/client.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"

namespace zlb::async {

class core {
 public:
  // Holds the loop parked for its lifetime.
  class guard {
   public:
    explicit guard(core& c);
    virtual ~guard();
    guard(guard const&) = delete;
    guard& operator=(guard const&) = delete;

   private:
    core& core_;
  };

  // priority -1: no thread of its own; start() runs the loop in the caller.
  // Otherwise the loop thread starts at once and stays parked until start().
  explicit core(int priority);
  // Ends the loop (waiting up to 10 s for a callback under way), then its
  // thread.
  virtual ~core();
  core(core const&) = delete;
  core& operator=(core const&) = delete;

  void start();
  // Own thread: parks the loop until the next start(). Otherwise the loop
  // ends after its current wait.
  void stop();

  void insert_client(client& c);
  // Every entry of it; the client keeps the core recorded.
  void remove_client(client& c);
  // The longest select wait: 1 to 30000 ms, anything else gives 30000.
  void set_max_timeout_ms(int ms);

  // True in the loop's own thread (its callbacks), where a guard does
  // nothing and no lock that a pausing thread holds may be taken.
  bool is_loop_thread() const { return in_loop_thread(); }

  // Used by the guard. pause(true) returns false when the loop did not park
  // within 50 waits of 100 ms.
  bool pause(bool on);
  void wake();
  void wake_setup();
  void wake_shutdown();

 private:
  void loop();
  void park();
  void serve();
  bool in_loop_thread() const;
  bool holds_pause() const;
  // After a pause that timed out: waits until the loop parks or has ended.
  void wait_parked();

  std::atomic<bool> own_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> pause_count_{0};
  std::atomic<bool> parked_{false};
  // True from construction (own thread) or start() until the loop returns.
  std::atomic<bool> looping_{false};
  int wake_read_ = -1;  // the loop's; opened and closed under the core lock
  int wake_write_ = -1;
  // Entries removed during a pass are cleared and swept after it.
  std::vector<client*> clients_;
  bool swept_ = true;
  zlb::os::event::condition resume_;
  zlb::os::event::condition parked_signal_;
  zlb::os::mutex core_lock_;
  zlb::os::mutex pause_lock_;
  std::atomic<unsigned long> pause_holder_{0};
  int pause_depth_ = 0;  // the pause holder's nesting
  std::atomic<unsigned long> loop_thread_{0};
  std::atomic<int> max_timeout_ms_{30000};
  zlb::os::thread<core> thread_;
};

}  // namespace zlb::async
