// The VRRP controller: the unit's settings for sharing a virtual router
// address with other units on its LAN, run by the outside daemon vrrpd. On
// every monitor tick it decides whether the unit may take part (the LAN is
// up, the monitored interface is up or the self-test passed, the link test
// succeeds), starts or stops the daemon, reads its state from the status
// file the daemon keeps while master, and raises the event hub's events when
// the unit becomes or stops being master.
//
// States (Status): 0 disabled; 1 enabled, not permitted; 2 permitted and
// backup; 3 permitted and master. A change of the main settings stops the
// daemon and withdraws the permission; the next Check decides afresh.
//
// Locking: one mutex guards the settings and the decision; Status takes no
// lock (other threads ask it). The services manager's mutex is taken before
// this one.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "monitor/network/command-runner.h"
#include "monitor/network/connection-tester.h"
#include "monitor/network/interface-data.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::services {

class process_table;

// The virtual router identifiers a unit may take.
inline constexpr zlb::configs::field_range VIRTUAL_IDS{1, 255};

class Vrrpd {
 public:
  static constexpr const char* PROGRAM = "/bin/vrrpd";
  static constexpr const char* STATUS_DIRECTORY = "/tmp";

  Vrrpd(arena& a, interface::data const* lan);
  ~Vrrpd();
  Vrrpd(const Vrrpd&) = delete;
  Vrrpd& operator=(const Vrrpd&) = delete;

  // The link tester "VRRP" with its poller element "vrrp-poll-0"; made once
  // the arena stands (the tester runs on the serial server's event loop),
  // before the store is read.
  void setup_tester();
  // Deletes it (and its pollers) while the loop still stands.
  void release_tester();

  // Parses "vrrpd" and the tester's element, then configures with them.
  void update();
  // "d=%d;e=%d;i=%d;p=%d;t=%d;a=%s;w=%d;m=%s;q=%d;r=%d;u=%d;s=%d".
  void finalise();

  bool Configure(bool enabled, int vid, int priority, int interval, zlb::tcpip::address const& vip,
                 std::string const& monitored, ConnectionTester::Operation op, unsigned poll, unsigned retry,
                 unsigned retries);
  bool Equal(bool enabled, int vid, int priority, int interval, zlb::tcpip::address const& vip,
             std::string const& monitored);
  // The per-tick decision.
  void Check();
  int Status();
  std::string StatusFileName();
  // 1 without a monitored label; otherwise the service state of the
  // interface of that label, or 2 when there is none.
  int MonitoredInterfaceServiceStatus();
  void StartVrrpdProcess();

  void set_lan(interface::data const* lan);
  std::string monitored_label();
  bool debug() const { return debug_; }
  void set_debug(bool on);
  // The main settings as Configure left them.
  bool enabled() const { return enabled_.load(); }
  int vid() const { return vid_.load(); }
  int priority();
  int interval();
  zlb::tcpip::address virtual_address();
  ConnectionTester::ConnectionTester* tester() { return tester_.get(); }
  // Tests: where the daemon is looked for, and its command lines.
  void set_process_table(process_table* table) { programs_.store(table); }
  command_runner& runner() { return runner_; }

 private:
  struct record_values;
  // Under the mutex: the values as they are, the link test's from the given
  // ones when there is none.
  record_values current(unsigned poll, unsigned retry, unsigned retries);
  zlb::configs::field_table fields(record_values& v);
  void stop_daemon();
  process_table& programs();
  // The cellular interface's label, empty when it is not registered.
  std::string cellular_label();

  arena& arena_;
  std::atomic<bool> enabled_{false};
  bool debug_ = false;  // read by the tester's log lines
  std::atomic<int> vid_{1};
  int priority_ = 100;
  int interval_ = 1;
  zlb::tcpip::address vip_;
  std::string monitored_;
  std::unique_ptr<ConnectionTester::ConnectionTester> tester_;
  bool tester_running_ = false;
  std::atomic<bool> permitted_{false};
  int last_status_ = 0;
  command_runner runner_;
  std::atomic<interface::data const*> lan_;
  zlb::configs::element element_;
  std::atomic<process_table*> programs_{nullptr};
  zlb::os::mutex mutex_{false};
};

}  // namespace zt::qnv::services
