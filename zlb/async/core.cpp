// The select loop, its parking protocol and its wake pipe.
//
// A cycle parks first when the core is stopped or paused: under the core
// lock it closes the wake pipe, says it is parked and waits to be resumed
// (or destroyed). Otherwise it selects over the wake pipe and the clients'
// descriptors, for at most the nearest timer or the max time-out, then
// serves every client in order. Elapsed time runs on the monotonic clock
// from the end of one cycle's wait to the end of the next, so time spent in
// callbacks counts and steps of the wall clock do not.
#include "zlb/async/core.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>

#include "platform/clock.h"
#include "zlb/os/error.h"
#include "zlb/os/interrupts.h"

namespace zlb::async {

namespace {

constexpr int longest_wait_ms = 30000;
constexpr int stack_bytes = 8192;
constexpr int pause_tries = 50;
constexpr unsigned long pause_wait_us = 100000;
constexpr unsigned long end_wait_us = 10000000;
constexpr int errors_before_recovery = 3;
// On a clock that does not run as the host's (faster, or a test's), select
// waits at most this long in host time, and each pass counts the time that
// clock says has gone by.
constexpr int simulated_slice_ms = 10;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(zt::platform::current_clock().monotonic()).count();
}

void say(std::string const& text) { std::cout << "zlb::async::core: " << text << std::endl; }

// Clears a flag when the loop leaves, also by cancellation.
struct on_exit {
  std::atomic<bool>& flag;
  zlb::os::mutex& lock;
  zlb::os::event::condition& signal;
  ~on_exit() {
    zlb::os::mutex_guard g(lock);
    flag.store(false);
    signal.signal();
  }
};

}  // namespace

core::guard::guard(core& c) : core_(c) {
  if (!core_.pause(true)) core_.wait_parked();
}

core::guard::~guard() { core_.pause(false); }

core::core(int priority) : own_thread_(priority != -1) {
  wake_setup();
  if (own_thread_) {
    looping_.store(true);
    try {
      thread_.insert("core", *this, &core::loop, priority, stack_bytes, 0);
    } catch (...) {
      looping_.store(false);
      own_thread_.store(false);
      wake_shutdown();
      throw;
    }
  }
}

core::~core() {
  {
    // A parked loop is resumed to see the stop flag, so that destroying a
    // stopped or paused core ends its thread instead of cancelling it.
    zlb::os::mutex_guard g(core_lock_);
    stop_.store(true);
    resume_.signal();
  }
  wake();
  {
    zlb::os::mutex_guard g(core_lock_);
    auto deadline = zt::platform::current_clock().monotonic() + std::chrono::microseconds(end_wait_us);
    while (looping_.load()) {
      auto left = deadline - zt::platform::current_clock().monotonic();
      if (left <= std::chrono::nanoseconds(0)) break;
      parked_signal_.wait(
          static_cast<unsigned long>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(left).count())),
          &core_lock_);
    }
  }
  // The loop thread touches its record until it has ended itself.
  if (!looping_.load())
    while (!zlb::os::thread_erased(thread_, 0, 0)) sched_yield();
  wake_shutdown();
}

void core::start() {
  if (own_thread_.load()) {
    guard g(*this);
    if (!running_.load()) {
      zlb::os::mutex_guard l(core_lock_);
      pause_count_.store(0);
      running_.store(true);
      resume_.signal();
    }
    return;
  }
  running_.store(true);
  looping_.store(true);
  loop();
}

void core::stop() {
  if (own_thread_.load()) {
    guard g(*this);
    running_.store(false);
    return;
  }
  stop_.store(true);
}

void core::insert_client(client& c) {
  guard g(*this);
  c.set_core(*this);
  clients_.push_back(&c);
}

void core::remove_client(client& c) {
  guard g(*this);
  if (in_loop_thread()) {
    // The pass under way walks the list: clear the entries, sweep later.
    for (auto& entry : clients_)
      if (entry == &c) {
        entry = nullptr;
        swept_ = false;
      }
    return;
  }
  clients_.erase(std::remove(clients_.begin(), clients_.end(), &c), clients_.end());
}

void core::set_max_timeout_ms(int ms) { max_timeout_ms_.store(ms >= 1 && ms <= longest_wait_ms ? ms : longest_wait_ms); }

bool core::in_loop_thread() const { return loop_thread_.load() == zlb::os::thread_self(); }

bool core::holds_pause() const { return pause_holder_.load() == zlb::os::thread_self(); }

bool core::pause(bool on) {
  if (on) {
    if (!own_thread_.load() || in_loop_thread()) return true;
    pause_lock_.lock();
    pause_holder_.store(zlb::os::thread_self());
    ++pause_depth_;
    zlb::os::mutex_guard g(core_lock_);
    pause_count_.fetch_add(1);
    for (int i = 0; i < pause_tries; ++i) {
      if (parked_.load() || !looping_.load()) return true;
      wake();
      parked_signal_.wait(pause_wait_us, &core_lock_);
    }
    return parked_.load() || !looping_.load();
  }
  // Only a thread that paused resumes, whatever became of the loop since.
  if (!holds_pause()) return true;
  {
    zlb::os::mutex_guard g(core_lock_);
    if (pause_count_.load() > 0) pause_count_.fetch_sub(1);
    resume_.signal();
  }
  if (--pause_depth_ == 0) pause_holder_.store(0);
  pause_lock_.unlock();
  return true;
}

void core::wait_parked() {
  if (!holds_pause()) return;
  // The guard's callers are about to change the client list: it must not
  // happen under a running loop, however long its callbacks take.
  zlb::os::mutex_guard g(core_lock_);
  while (!parked_.load() && looping_.load()) {
    wake();
    parked_signal_.wait(pause_wait_us, &core_lock_);
  }
}

void core::wake() {
  if (in_loop_thread()) return;
  // Under the core lock, so the loop cannot close the pipe (and the number
  // be reused by another open) between the test and the write.
  zlb::os::mutex_guard g(core_lock_);
  if (parked_.load() || wake_write_ < 0) return;
  unsigned char zero = 0;
  // A full pipe already holds a wake-up.
  if (::write(wake_write_, &zero, 1) < 0) {
  }
}

void core::wake_setup() {
  zlb::os::mutex_guard g(core_lock_);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    say("pipe setup failed");
    wake_read_ = wake_write_ = -1;
    return;
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];
}

void core::wake_shutdown() {
  zlb::os::mutex_guard g(core_lock_);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
  wake_read_ = wake_write_ = -1;
}

void core::park() {
  zlb::os::mutex_guard g(core_lock_);
  wake_shutdown();
  parked_.store(true);
  parked_signal_.signal();
  while (!stop_.load() && !(running_.load() && pause_count_.load() == 0)) resume_.wait(0, &core_lock_);
  parked_.store(false);
  wake_setup();
}

void core::loop() {
  on_exit finished{looping_, core_lock_, parked_signal_};
  loop_thread_.store(zlb::os::thread_self());
  // The loop runs ahead of ordinary threads; without the right to raise
  // itself it runs as it is.
  if (::nice(-5) == -1) {
  }
  // A thread of its own takes no signals (the process's other threads do):
  // the buffer sections of its callbacks then cost no system call each.
  if (own_thread_.load()) zlb::os::os_interrupt_hold_signals();
  try {
    serve();
  } catch (abi::__forced_unwind&) {
    loop_thread_.store(0);
    throw;
  } catch (...) {
    say("UHE");
  }
  say("thread finished");
  own_thread_.store(false);
  loop_thread_.store(0);
}

void core::serve() {
  int errors = 0;
  long long previous_end = now_ms();
  for (;;) {
    if (stop_.load()) return;
    long long start = previous_end;
    if (own_thread_.load() && (!running_.load() || pause_count_.load() != 0)) {
      park();
      if (stop_.load()) return;
      start = now_ms();
    }

    fd_set reads, writes;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    int highest = -1;
    int wake_fd = wake_read_;
    if (wake_fd >= 0) {
      FD_SET(wake_fd, &reads);
      highest = wake_fd;
    }
    int wait = max_timeout_ms_.load();
    std::size_t served = clients_.size();
    for (std::size_t i = 0; i < served; ++i) {
      client* c = clients_[i];
      if (!c) continue;
      int fd, events, remaining;
      if (c->pre_process(fd, events, remaining) && fd >= 0) {
        if (fd >= FD_SETSIZE) {
          say("descriptor " + std::to_string(fd) + " beyond the select limit");
          c->fd_ = -1;
        } else {
          if (events & readable_event) FD_SET(fd, &reads);
          if (events & writable_event) FD_SET(fd, &writes);
          highest = std::max(highest, fd);
        }
      }
      if (remaining > 0 && remaining <= wait) wait = remaining;
    }

    if (zt::platform::current_clock().simulated()) wait = std::min(wait, simulated_slice_ms);
    timeval limit{wait / 1000, (wait % 1000) * 1000};
    int ready = ::select(highest + 1, &reads, &writes, nullptr, &limit);
    int err = errno;
    if (stop_.load()) return;

    if (ready < 0 && err != EINTR) {
      say("select error: " + zlb::os::system_error_text(err));
      if (++errors > errors_before_recovery) {
        wake_shutdown();
        wake_setup();
        for (std::size_t i = 0; i < clients_.size(); ++i)
          if (clients_[i] && !clients_[i]->post_process(error_event, 0)) break;
        errors = 0;
      }
    } else {
      if (ready > 0 && wake_fd >= 0 && FD_ISSET(wake_fd, &reads)) {
        unsigned char drain[8];
        while (::read(wake_fd, drain, sizeof drain) > 0) {
        }
      }
      long long end = now_ms();
      int elapsed = static_cast<int>(std::clamp<long long>(end - start, 0, INT_MAX));
      previous_end = end;
      for (std::size_t i = 0; i < served && i < clients_.size(); ++i) {
        client* c = clients_[i];
        if (!c) continue;
        int events = 0;
        if (c->fd_ != -1 && ready > 0) {
          if ((c->wanted_ & readable_event) && FD_ISSET(c->fd_, &reads)) events |= readable_event;
          if ((c->wanted_ & writable_event) && FD_ISSET(c->fd_, &writes)) events |= writable_event;
        }
        if (!c->post_process(events, elapsed)) break;
      }
      errors = 0;
    }
    if (!swept_) {
      clients_.erase(std::remove(clients_.begin(), clients_.end(), nullptr), clients_.end());
      swept_ = true;
    }
  }
}

}  // namespace zlb::async
