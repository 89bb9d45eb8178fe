// On-demand tests and their manager.
#include "monitor/network/poller-tester.h"

#include <climits>
#include <mutex>

#include "zlb/os/time.h"

namespace zt::qnv::ConnectionTester {

// Runs single polls on demand. A manager's Start makes a started poller, wraps it in a test that
// sends once, and hands back an id; callers then ask Status with that id until a final result
// comes, which also deletes the test. Each manager guards its own list with a lock, while ids come
// from one counter with a lock of its own, so they don't clash between managers.
int NextTestId() {
  static std::mutex lock;
  static int last = 0;
  std::lock_guard<std::mutex> g(lock);
  last = last == INT_MAX ? 0 : last + 1;
  return last;
}

PollerTester::PollerTester(PollerIf* poller, int id, unsigned timeout, zlb::async::core& loop)
    : poller_(poller), id_(id), start_(zlb::os::uptime()), timeout_(timeout), loop_(loop) {
  poller_->SendData();
}

PollerTester::~PollerTester() { DeletePoller(poller_, loop_); }

TestStatus PollerTester::Status() {
  if (poller_->HasNewReply()) return TEST_SUCCESS;
  unsigned long now = zlb::os::uptime();
  // The reply is asked for first, so one that is waiting wins over an expired time-out. With a
  // start at 100 and a time-out of 10, 109 is still in progress and 110 is failed.
  return now - start_ < timeout_ ? TEST_IN_PROGRESS : TEST_FAILED;
}

bool PollerTester::IsStale() const {
  return zlb::os::uptime() - start_ >= static_cast<unsigned long>(timeout_) + PollerTesterManager::STALE_AFTER;
}

PollerTesterManager::~PollerTesterManager() {
  zlb::os::mutex_guard g(lock_);
  for (PollerTester* t : tests_) delete t;
  tests_.clear();
}

int PollerTesterManager::Start(Protocol protocol, FactoryConfig::Parser& factory, zlb::async::core& loop,
                               const std::string& address, unsigned timeout) {
  zlb::os::mutex_guard g(lock_);
  int id = NextTestId();
  tests_.push_back(new PollerTester(NewPoller(protocol, factory, loop, address), id, timeout, loop));
  return id;
}

TestStatus PollerTesterManager::Status(int id) {
  zlb::os::mutex_guard g(lock_);
  for (auto it = tests_.begin(); it != tests_.end(); ++it) {
    PollerTester* t = *it;
    if (t->Id() != id) continue;
    TestStatus s = TEST_FAILED;
    // A stale or disabled test fails without its poller being asked, so a disabled one need not
    // wait out its time-out.
    if (!t->IsStale() && t->Poller().GetProtocol() != PROTOCOL_DISABLED) s = t->Status();
    if (s != TEST_IN_PROGRESS) {
      delete t;
      tests_.erase(it);
    }
    return s;
  }
  return TEST_FAILED;
}

void PollerTesterManager::Cancel(int id) {
  zlb::os::mutex_guard g(lock_);
  for (auto it = tests_.begin(); it != tests_.end(); ++it) {
    if ((*it)->Id() != id) continue;
    delete *it;
    tests_.erase(it);
    return;
  }
}

void PollerTesterManager::PurgeStale() {
  zlb::os::mutex_guard g(lock_);
  for (auto it = tests_.begin(); it != tests_.end();) {
    if ((*it)->IsStale()) {
      delete *it;
      it = tests_.erase(it);
    } else {
      ++it;
    }
  }
}

int PollerTesterManager::Count() {
  zlb::os::mutex_guard g(lock_);
  return static_cast<int>(tests_.size());
}

}  // namespace zt::qnv::ConnectionTester
