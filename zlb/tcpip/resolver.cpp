// The resolver thread and its cache.
#include "zlb/tcpip/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>

#include "platform/clock.h"

namespace zlb::tcpip {

namespace {

constexpr int THREAD_PRIORITY = 100;
constexpr int THREAD_STACK = 16384;
// The thread looks at its queue at least this often, so that a lost wake-up
// costs no more than this.
constexpr unsigned long IDLE_WAIT_US = 1000000;
// gai_suspend waits in slices, so that the deadline follows the platform's
// clock (a faster or a test clock).
constexpr long SLICE_NS = 20000000;

std::chrono::nanoseconds now() { return zt::platform::current_clock().monotonic(); }

bool parse_dotted(std::string const& host, unsigned long& address) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

// A request of getaddrinfo_a and what it points to; freed once the C
// library is done with it.
struct gai_job {
  std::string host;
  addrinfo hints{};
  gaicb request{};
};

// Jobs given up at their deadline, still running in the C library. Only the
// resolver thread touches the list.
std::list<std::unique_ptr<gai_job>>& abandoned() {
  static std::list<std::unique_ptr<gai_job>> jobs;
  return jobs;
}

void finish(gai_job& job) {
  if (job.request.ar_result) freeaddrinfo(job.request.ar_result);
  job.request.ar_result = nullptr;
}

void reap_abandoned() {
  auto& jobs = abandoned();
  for (auto i = jobs.begin(); i != jobs.end();) {
    if (gai_error(&(*i)->request) == EAI_INPROGRESS) {
      ++i;
      continue;
    }
    finish(**i);
    i = jobs.erase(i);
  }
}

}  // namespace

bool system_lookup(std::string const& host, unsigned long& address, std::chrono::nanoseconds deadline) {
  reap_abandoned();
  auto job = std::make_unique<gai_job>();
  job->host = host;
  job->hints.ai_family = AF_INET;
  job->hints.ai_socktype = SOCK_STREAM;
  job->request.ar_name = job->host.c_str();
  job->request.ar_request = &job->hints;
  gaicb* list[1] = {&job->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return false;
  while (gai_error(&job->request) == EAI_INPROGRESS) {
    if (now() >= deadline) {
      if (gai_cancel(&job->request) != EAI_CANCELED) abandoned().push_back(std::move(job));
      return false;
    }
    timespec slice{0, SLICE_NS};
    gaicb const* wait[1] = {&job->request};
    gai_suspend(wait, 1, &slice);
  }
  bool found = false;
  if (gai_error(&job->request) == 0) {
    for (addrinfo* ai = job->request.ar_result; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      address = ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      found = true;
      break;
    }
  }
  finish(*job);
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
