// One client's part of a loop pass: what it watches, then its callbacks and
// its timer.
#include "zlb/async/client.h"

#include "zlb/async/core.h"

namespace zlb::async {

client::client() = default;

client::~client() = default;

void client::set_timeout(int ms) {
  core* c = core_.load();
  // Before insertion no loop uses these fields, so they need no guard.
  if (!c) {
    period_ = remaining_ = ms;
    return;
  }
  core::guard g(*c);
  period_ = remaining_ = ms;
  restarted_ = true;
}

void client::reset_timeout_on_read(bool on) { reset_on_read_.store(on); }

void client::set_core(core& c) { core_.store(&c); }

bool client::pre_process(int& fd, int& events, int& timeout) {
  fd_ = -1;
  wanted_ = 0;
  // Set before get_event_set can refuse, so an unwatched client's timer still limits the wait.
  timeout = remaining_;
  int f = -1, e = 0;
  if (!get_event_set(f, e)) {
    fd = -1;
    events = 0;
    return false;
  }
  fd_ = fd = f;
  wanted_ = events = e;
  return true;
}

bool client::post_process(int events, int elapsed_ms) {
  restarted_ = false;
  if (events & error_event) return errored();
  if (events & readable_event) {
    // Touches no member after a false result: the callback may have deleted this client.
    if (!readable()) return false;
    if (reset_on_read_.load()) {
      remaining_ = period_;
      restarted_ = true;
    }
  }
  if (events & writable_event) {
    if (!writable()) return false;
  }
  if (period_ > 0 && !restarted_) {
    // With 1000 remaining and 5000 elapsed, timeout() runs once and the overshoot is dropped.
    remaining_ -= elapsed_ms;
    if (remaining_ <= 0) {
      timeout();
      // Reads period_ after the callback, so a set_timeout made there holds; the client must still
      // exist.
      remaining_ = period_;
    }
  }
  return true;
}

}  // namespace zlb::async
