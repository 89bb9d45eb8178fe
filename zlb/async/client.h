// What an event loop serves: one descriptor with the events it wants, and a
// millisecond timer. The owner keeps the client alive while it is inserted
// and removes it from its core before destroying it.
#pragma once

#include <atomic>

namespace zlb::async {

class core;

// Event bits of get_event_set and post_process.
enum events : int { readable_event = 1, writable_event = 2, error_event = 4 };

class client {
 public:
  client();
  // Does not leave the core: the owner removes the client first.
  virtual ~client();
  client(client const&) = delete;
  client& operator=(client const&) = delete;

  // The descriptor and the events wanted in this pass (1, 2 or both); false
  // leaves it unwatched for the pass, while its timer still runs.
  virtual bool get_event_set(int& fd, int& events) = 0;
  // The timer ran out (the result is not used).
  virtual bool timeout() = 0;
  // The descriptor is ready. False ends the pass: a callback that inserts or
  // removes clients of its own core must return false.
  virtual bool readable() = 0;
  virtual bool writable() = 0;
  // select failed repeatedly; false ends the pass.
  virtual bool errored() = 0;

  // period := remaining := ms. On a core, under its guard, and the pass
  // under way does not count the new timer down. 0 means no timer.
  void set_timeout(int ms);
  // A successful read restarts the timer.
  void reset_timeout_on_read(bool on);
  // The descriptor of the pass under way, -1 when not watched.
  int get_fd() const { return fd_; }
  void set_core(core& c);
  // The core it was inserted into; null before.
  core* get_core() const { return core_.load(); }

  // The two halves of one pass, called by the loop.
  bool pre_process(int& fd, int& events, int& timeout);
  bool post_process(int events, int elapsed_ms);

 private:
  friend class core;

  int period_ = 0;
  int remaining_ = 0;
  bool restarted_ = false;
  std::atomic<bool> reset_on_read_{false};
  int fd_ = -1;
  int wanted_ = 0;
  std::atomic<core*> core_{nullptr};
};

}  // namespace zlb::async
