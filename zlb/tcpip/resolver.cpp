// The resolver thread and its cache.
#include "zlb/tcpip/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace zlb::tcpip {

namespace {

constexpr int THREAD_PRIORITY = 100;
constexpr int THREAD_STACK = 16384;
// The thread looks at its queue at least this often, so that a lost wake-up
// costs no more than this.
constexpr unsigned long IDLE_WAIT_US = 1000000;
// Waits for an answer in slices, so that the deadline follows the platform's
// clock (a faster or a test clock).
constexpr long SLICE_NS = 20000000;

std::chrono::nanoseconds now() { return zt::platform::current_clock().monotonic(); }

bool parse_dotted(std::string const& host, unsigned long& address) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

// The system's look-ups run in workers of their own, so that one the C
// library holds (a name server that never answers) holds nobody: the
// resolver gives up on it at its deadline and the worker finishes it alone.
// Workers live as long as the process; there are at most four of them.
constexpr int MAX_WORKERS = 4;
constexpr int WORKER_PRIORITY = 100;
constexpr int WORKER_STACK = 32768;

class lookup_worker {
 public:
  lookup_worker() { thread_.insert("lookup", *this, &lookup_worker::run, WORKER_PRIORITY, WORKER_STACK, 0); }

  // Takes the host when idle; the job number to wait for, or 0 when busy.
  unsigned long take(std::string const& host) {
    std::lock_guard<std::mutex> g(lock_);
    if (busy_) return 0;
    busy_ = true;
    host_ = host;
    answered_ = 0;
    changed_.notify_all();
    return ++job_;
  }

  // The answer of the job, waited for until the deadline (platform clock).
  bool answer(unsigned long job, unsigned long& address, bool& found, std::chrono::nanoseconds deadline) {
    std::unique_lock<std::mutex> g(lock_);
    // A deadline already passed gives up, even when the answer came first.
    if (now() >= deadline) return false;
    while (answered_ != job) {
      if (now() >= deadline) return false;
      changed_.wait_for(g, std::chrono::nanoseconds(SLICE_NS));
    }
    address = address_;
    found = found_;
    return true;
  }

 private:
  void run() {
    for (;;) {
      std::string host;
      unsigned long job;
      {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait(g, [&] { return busy_ && answered_ != job_; });
        host = host_;
        job = job_;
      }
      unsigned long address = 0;
      bool found = lookup_now(host, address);
      std::lock_guard<std::mutex> g(lock_);
      address_ = address;
      found_ = found;
      answered_ = job;
      busy_ = false;
      changed_.notify_all();
    }
  }

  static bool lookup_now(std::string const& host, unsigned long& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
    bool found = false;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      address = ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      found = true;
      break;
    }
    freeaddrinfo(result);
    return found;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool busy_ = false;
  std::string host_;
  unsigned long job_ = 0;
  unsigned long answered_ = 0;
  unsigned long address_ = 0;
  bool found_ = false;
  zlb::os::thread<lookup_worker> thread_;
};

// The list and its lock are never destroyed, as the workers and the
// resolver are not: the resolver's thread may be in a look-up while the
// process ends and its statics are destroyed.
std::mutex& workers_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<lookup_worker*>& workers() {
  static auto* all = new std::vector<lookup_worker*>;
  return *all;
}

}  // namespace

bool system_lookup(std::string const& host, unsigned long& address, std::chrono::nanoseconds deadline) {
  lookup_worker* worker = nullptr;
  unsigned long job = 0;
  {
    std::lock_guard<std::mutex> g(workers_lock());
    for (auto* w : workers())
      if ((job = w->take(host)) != 0) {
        worker = w;
        break;
      }
    if (!worker) {
      // Every worker is still held by a look-up given up earlier.
      if (static_cast<int>(workers().size()) >= MAX_WORKERS) return false;
      workers().push_back(new lookup_worker);
      worker = workers().back();
      job = worker->take(host);
    }
  }
  bool found = false;
  if (!worker->answer(job, address, found, deadline)) return false;
  return found;
}

resolver& resolver::instance() {
  // Never destroyed: the thread may be asked for names until the process
  // ends, by objects whose own end comes after that of any static here.
  static resolver* r = new resolver;
  return *r;
}

resolver::resolver() : lookup_(system_lookup) {}

resolver::~resolver() {
  {
    zlb::os::mutex_guard g(state_);
    stop_ = true;
    wanted_.signal();
  }
  if (started_) zlb::os::thread_erased(thread_, 10000, 1000);
}

void resolver::start_thread() {
  // Under state_.
  if (started_) return;
  started_ = true;
  thread_.insert("resolver", *this, &resolver::run, THREAD_PRIORITY, THREAD_STACK, 0);
}

resolver::state resolver::lookup(std::string const& host, unsigned long& address, waiter* w) {
  if (host.empty()) return state::failed;
  if (parse_dotted(host, address)) return state::known;
  zlb::os::mutex_guard g(state_);
  auto found = cache_.find(host);
  if (found != cache_.end() && now() < found->second.expires) {
    if (!found->second.found) return state::failed;
    address = found->second.address;
    return state::known;
  }
  auto& waiters = waiting_[host];
  if (w && std::find(waiters.begin(), waiters.end(), w) == waiters.end()) waiters.push_back(w);
  if (std::find(queue_.begin(), queue_.end(), host) == queue_.end()) {
    queue_.push_back(host);
    start_thread();
    wanted_.signal();
  }
  return state::pending;
}

bool resolver::resolve(FQDNAddress const& remote, address& out, waiter* w) {
  unsigned long a = 0;
  if (lookup(remote.host, a, w) != state::known) {
    out.invalidate();
    return false;
  }
  out.set_address(a);
  out.set_port(remote.port);
  return true;
}

void resolver::forget(waiter* w) {
  zlb::os::mutex_guard c(calling_);
  zlb::os::mutex_guard g(state_);
  for (auto& [host, waiters] : waiting_) waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
}

void resolver::set_lookup(lookup_function f) {
  zlb::os::mutex_guard g(state_);
  lookup_ = f ? std::move(f) : lookup_function(system_lookup);
}

void resolver::clear() {
  zlb::os::mutex_guard g(state_);
  cache_.clear();
  queue_.clear();
  waiting_.clear();
}

void resolver::run() {
  for (;;) {
    std::string host;
    lookup_function look;
    {
      zlb::os::mutex_guard g(state_);
      while (queue_.empty() && !stop_) wanted_.wait(IDLE_WAIT_US, &state_);
      if (stop_) return;
      host = queue_.front();
      look = lookup_;
    }
    ++lookups_;
    unsigned long address = 0;
    bool found = look(host, address, now() + lookup_limit);

    zlb::os::mutex_guard c(calling_);
    std::vector<waiter*> told;
    {
      zlb::os::mutex_guard g(state_);
      if (stop_) return;
      entry& e = cache_[host];
      e.found = found;
      e.address = address;
      e.expires = now() + (found ? std::chrono::nanoseconds(found_lifetime) : std::chrono::nanoseconds(failed_lifetime));
      // A clear() meanwhile emptied the queue.
      if (!queue_.empty() && queue_.front() == host) queue_.pop_front();
      auto w = waiting_.find(host);
      if (w != waiting_.end()) {
        told = std::move(w->second);
        waiting_.erase(w);
      }
    }
    for (waiter* w : told) w->resolved();
  }
}

}  // namespace zlb::tcpip
