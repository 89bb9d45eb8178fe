// Host names looked up off the event loops: one resolver thread does every
// look-up, bounded in time, and keeps the answers in a cache (60 s, failures
// 10 s). Code on an event loop, or holding a loop's guard, reads only the
// cache: a name not yet known is queued, and the asker is woken once its
// answer is in. Dotted addresses need no look-up and answer at once.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/fqdn-address.h"

namespace zlb::tcpip {

class resolver {
 public:
  // How long one look-up may take, and how long an answer is kept.
  static constexpr std::chrono::seconds lookup_limit{5};
  static constexpr std::chrono::seconds found_lifetime{60};
  static constexpr std::chrono::seconds failed_lifetime{10};

  // Told that an answer it asked for is in the cache. Called in the resolver
  // thread; it must not block (a waiter wakes its loop and returns).
  class waiter {
   public:
    virtual ~waiter() = default;
    virtual void resolved() = 0;
  };

  // One look-up of a name: the IPv4 address in host order, or false. Runs in
  // the resolver thread and gives up by the deadline (platform monotonic
  // clock). The system's resolver by default; tests put in their own.
  using lookup_function =
      std::function<bool(std::string const& host, unsigned long& address, std::chrono::nanoseconds deadline)>;

  enum class state { known, pending, failed };

  // The process's one resolver, never destroyed.
  static resolver& instance();
  // Stops the thread once its look-up under way has ended.
  ~resolver();
  resolver(resolver const&) = delete;
  resolver& operator=(resolver const&) = delete;

  // From the cache, never waiting: known with the address; pending while the
  // name is being looked up (w, when given, is woken with the answer); failed
  // for an empty name or one whose look-up failed lately.
  state lookup(std::string const& host, unsigned long& address, waiter* w);
  // A configured peer: true with its address and port (when not 0); false,
  // the address invalid, while it is pending or failed.
  bool resolve(FQDNAddress const& remote, address& out, waiter* w);
  // After this returns, w is not called again.
  void forget(waiter* w);

  // Tests: the look-up to use (null: the system's) and an empty cache.
  void set_lookup(lookup_function f);
  void clear();
  // Look-ups started so far.
  unsigned long lookups() const { return lookups_.load(); }

 private:
  resolver();
  void run();
  void start_thread();

  struct entry {
    bool found = false;
    unsigned long address = 0;
    std::chrono::nanoseconds expires{0};
  };

  zlb::os::mutex calling_;  // held while waiters are told; before state_
  zlb::os::mutex state_;
  zlb::os::event::condition wanted_;
  std::map<std::string, entry> cache_;
  std::deque<std::string> queue_;
  std::map<std::string, std::vector<waiter*>> waiting_;
  lookup_function lookup_;
  bool stop_ = false;
  bool started_ = false;
  std::atomic<unsigned long> lookups_{0};
  zlb::os::thread<resolver> thread_;
};

// The system's look-up (getaddrinfo), given up at the deadline; one given
// up runs on in its worker thread until the C library returns.
bool system_lookup(std::string const& host, unsigned long& address, std::chrono::nanoseconds deadline);

}  // namespace zlb::tcpip
