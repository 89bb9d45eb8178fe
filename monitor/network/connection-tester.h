// A link tester: decides whether a link is alive by polling remote hosts over
// it with a fixed set of pollers used in turn and, in the idle modes, by
// watching the received bytes of the interface it monitors. Its owner
// configures, starts and stops it with the link and asks it periodically
// whether polling has timed out; the web pages run on-demand tests through
// it. The pollers run on the serial server's event loop.
//
// Locks: the tester's before a poller's. The status queries read single
// flags without the lock. A poller from GetPoller is used at once and not
// kept: Update and SetPoller replace pollers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "monitor/network/connection-tester-types.h"
#include "monitor/network/poller-tester.h"
#include "monitor/network/poller.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {
class arena;
namespace interface {
class data;
}
}  // namespace zt::qnv

namespace zt::qnv::ConnectionTester {

class ConnectionTester {
 public:
  static constexpr unsigned MAX_ESTABLISHMENT_INTERVAL = 15;
  static constexpr unsigned DEFAULT_POLL_PERIOD = 5;

  // The pollers start disabled with empty addresses; one element per poller,
  // "<prefix>-<index>", joins the store.
  ConnectionTester(arena& a, bool const& log_flag, std::string const& name, std::string const& prefix,
                   interface::data* monitored, int pollers);
  // Takes the elements out of the store, stops and deletes the pollers.
  virtual ~ConnectionTester();
  ConnectionTester(const ConnectionTester&) = delete;
  ConnectionTester& operator=(const ConnectionTester&) = delete;

  // Stores the settings, correcting those out of range with a line each.
  void Configure(Operation operation, unsigned poll, unsigned retry, unsigned retries,
                 unsigned establishment_interval, unsigned establishment_count);
  void Start();
  void Stop();
  // Restarts the cycle of a running tester.
  void ResetCounters();
  // The periodic step; the timed-out flag.
  bool PollTimedOut();
  // The periodic step; the connection-up flag.
  bool ConnectionUp();

  bool IsConfigured() const;
  // 0 not configured, 1 up, 2 down.
  int ConnectionStatus() const;
  // 0 not configured, 1 polling, 2 timed out.
  int PollStatus() const;
  // 0 not configured, 1 established, 2 not.
  int EstablishmentPollStatus() const;
  // A poll or an establishment poll awaits its reply.
  bool DataOutstanding() const;
  // The retry period while awaiting a reply (the poll period when it is 0),
  // otherwise the poll period.
  unsigned CalculatePollPeriod() const;

  // The settings as Configure stored them.
  Operation GetOperation() const;
  unsigned PollPeriod() const;
  unsigned RetryPeriod() const;
  unsigned Retries() const;
  unsigned EstablishmentInterval() const;
  unsigned EstablishmentCount() const { return establishment_count_.load(); }
  // A poll has been sent and its reply not yet seen.
  bool PollOutstanding() const;
  // The establishment polls after a start are still running.
  bool EstablishmentPolling() const;

  // Null outside 0..count - 1.
  PollerIf* GetPoller(int i);
  int PollerCount() const { return count_; }
  // The poller the cycle uses now.
  int ActivePoller() const;
  bool SetPoller(int i, Protocol protocol, std::string const& address);

  // Reads the poller elements and makes every poller anew.
  void Update();
  // Writes every poller element as "m=%d;a=%s".
  void Finalise();
  void ClearStats();
  const ConnectionStatistics& Stats() const { return stats_; }

  // On-demand tests.
  int StartTest(Protocol protocol, std::string const& address, unsigned timeout);
  TestStatus StatusTest(int id);
  void CancelTest(int id);

 protected:
  // A started poller for Update and SetPoller (NewPoller); tests make their own.
  virtual PollerIf* MakePoller(Protocol protocol, std::string const& address);

 private:
  // All under lock_.
  void FindNextActivePoller();
  bool HasPollReplyBeenObserved();
  bool HasPollTimedOut(bool seen);
  bool PollRequired(bool seen);
  bool EstablishmentPollRequired();
  // The monitored interface's received bytes, after refreshing its counters.
  unsigned long long ReceivedBytes();
  void say(const std::string& text) const;

  arena& arena_;
  mutable zlb::os::mutex lock_{false};
  zlb::async::core& loop_;
  bool const& log_flag_;
  const std::string name_;
  const int count_;
  std::vector<PollerIf*> pollers_;
  PollerTesterManager tests_;
  std::vector<std::unique_ptr<zlb::configs::element>> elements_;
  Operation operation_ = OPERATION_DISABLED;
  interface::data* monitored_;
  unsigned establishment_interval_ = 30;
  std::atomic<unsigned> establishment_count_{0};
  unsigned poll_period_ = 1800;
  unsigned retry_period_ = 30;
  unsigned retries_ = 4;
  unsigned long last_poll_ = 0;
  bool awaiting_reply_ = false;
  unsigned long cycle_start_ = 0;
  unsigned long long rx_snapshot_ = 0;
  unsigned long last_traffic_ = 0;
  bool establishing_ = false;
  bool running_ = false;
  std::atomic<bool> connection_up_{false};
  std::atomic<bool> timed_out_{true};
  std::atomic<bool> established_{false};
  std::atomic<int> operation_value_{0};  // operation_ for the lock-free queries
  int current_ = 0;
  ConnectionStatistics stats_;
};

}  // namespace zt::qnv::ConnectionTester
