// On-demand tests for the web pages: one poll of a given protocol and
// address with its own time-out, known by an id that is unique in the
// process. A final result is reported once; the test is then gone.
#pragma once

#include <list>
#include <string>

#include "monitor/network/poller.h"
#include "zlb/os/mutex.h"

namespace zt::qnv::ConnectionTester {

class PollerTester {
 public:
  // Takes the poller (started) and sends once.
  PollerTester(PollerIf* poller, int id, unsigned timeout, zlb::async::core& loop);
  // Stops and deletes the poller.
  ~PollerTester();
  PollerTester(const PollerTester&) = delete;
  PollerTester& operator=(const PollerTester&) = delete;

  // Success on a new reply; in progress until the time-out; failed after.
  TestStatus Status();
  // Thirty seconds past its time-out.
  bool IsStale() const;
  int Id() const { return id_; }
  PollerIf& Poller() { return *poller_; }

 private:
  PollerIf* poller_;
  const int id_;
  const unsigned long start_;
  const unsigned timeout_;
  zlb::async::core& loop_;
};

class PollerTesterManager {
 public:
  static constexpr unsigned STALE_AFTER = 30;

  PollerTesterManager() = default;
  // Removes every test.
  ~PollerTesterManager();
  PollerTesterManager(const PollerTesterManager&) = delete;
  PollerTesterManager& operator=(const PollerTesterManager&) = delete;

  // The new test's id.
  int Start(Protocol protocol, FactoryConfig::Parser& factory, zlb::async::core& loop, const std::string& address,
            unsigned timeout);
  // 0 for an unknown id, a stale test or one with a disabled poller; a
  // final result removes the test.
  TestStatus Status(int id);
  void Cancel(int id);
  void PurgeStale();
  int Count();

 private:
  zlb::os::mutex lock_{false};
  std::list<PollerTester*> tests_;
};

// The next id of the process's on-demand tests: 1 first, back to 0 after
// the largest int.
int NextTestId();

}  // namespace zt::qnv::ConnectionTester
