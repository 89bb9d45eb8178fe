// The VRRP controller: settings, the per-tick decision and the daemon.
#include "monitor/network/vrrpd.h"

#include <signal.h>

#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/services-manager.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/time.h"

namespace zt::qnv::services {

namespace {

constexpr unsigned long GRACE_US = 150000;  // after SIGUSR2, before the stop

process_table& host_table() {
  static process_table* table = new process_table;  // lives as long as the process
  return *table;
}

}  // namespace

// The record's values: the router's settings and its link test's.
struct Vrrpd::record_values {
  bool debug;
  bool enabled;
  int vid;
  int priority;
  int interval;
  zlb::tcpip::address vip;
  std::string monitored;
  ConnectionTester::Operation op;
  unsigned poll;
  unsigned retry;
  unsigned retries;
};

// The cellular interface is named by its role ('w'): a record that names it
// monitors whatever label it has now.
zlb::configs::field_table Vrrpd::fields(record_values& v) {
  using namespace zlb::configs;
  // Fields are written in this order but take effect in the record's own order when read. Both 'w'
  // and 'm' set v.monitored, so the later one wins: "w=1;m=LAN" monitors LAN, while "m=LAN;w=0"
  // monitors nothing. The entries refer to v, which must outlive the table.
  return {flag('d', v.debug),
          flag('e', v.enabled),
          number('i', v.vid, VIRTUAL_IDS),
          number('p', v.priority),
          number('t', v.interval),
          address('a', v.vip),
          other(
              'w', [this, &v](const char* value) { v.monitored = read_number(value) != 0 ? cellular_label() : ""; },
              [this, &v] {
                // Without a cellular interface the label is empty and would equal an empty
                // v.monitored, hence the first test.
                const std::string cellular = cellular_label();
                return std::string(!cellular.empty() && cellular == v.monitored ? "1" : "0");
              }),
          text('m', v.monitored),
          other(
              'q',
              [&v](const char* value) {
                const int number = read_number(value);
                if (!ConnectionTester::ConvertOperation(number, v.op))
                  std::cout << "VRRP: invalid polling operating mode specified " << number << std::endl;
              },
              [&v] { return std::to_string(static_cast<int>(v.op)); }),
          unsigned_number('r', v.poll),
          unsigned_number('u', v.retry),
          unsigned_number('s', v.retries)};
}

// Seeds a record with the settings in force, so that a letter missing from the stored text keeps
// its value. The three arguments count only while there is no tester. The caller holds mutex_.
Vrrpd::record_values Vrrpd::current(unsigned poll, unsigned retry, unsigned retries) {
  record_values v{debug_,    enabled_.load(), vid_.load(), priority_, interval_, vip_,
                  monitored_, ConnectionTester::OPERATION_DISABLED, poll, retry, retries};
  if (tester_ != nullptr) {
    v.op = tester_->GetOperation();
    v.poll = tester_->PollPeriod();
    v.retry = tester_->RetryPeriod();
    v.retries = tester_->Retries();
  }
  return v;
}

Vrrpd::Vrrpd(arena& a, interface::data const* lan) : arena_(a), runner_("VRRP: "), lan_(lan), element_(a.store, "vrrpd", "") {}

Vrrpd::~Vrrpd() = default;

void Vrrpd::setup_tester() {
  if (tester_ == nullptr)
    tester_ = std::make_unique<ConnectionTester::ConnectionTester>(arena_, debug_, "VRRP", "vrrp-poll", nullptr, 1);
}

// The flag and the tester go under one lock, because Check uses tester_ without a null test
// whenever tester_running_ is set.
void Vrrpd::release_tester() {
  zlb::os::mutex_guard g(mutex_);
  tester_running_ = false;
  tester_.reset();
}

process_table& Vrrpd::programs() {
  process_table* t = programs_.load();
  return t != nullptr ? *t : host_table();
}

void Vrrpd::set_lan(interface::data const* lan) { lan_.store(lan); }

std::string Vrrpd::cellular_label() {
  interface::data* cellular = arena_.interfaces.find_interface(interface::IFACE_WLS);
  return cellular != nullptr ? cellular->label : std::string();
}

// Returns a copy made under the lock, since Configure may replace the string meanwhile.
std::string Vrrpd::monitored_label() {
  zlb::os::mutex_guard g(mutex_);
  return monitored_;
}

void Vrrpd::set_debug(bool on) {
  zlb::os::mutex_guard g(mutex_);
  debug_ = on;
}

int Vrrpd::priority() {
  zlb::os::mutex_guard g(mutex_);
  return priority_;
}

int Vrrpd::interval() {
  zlb::os::mutex_guard g(mutex_);
  return interval_;
}

zlb::tcpip::address Vrrpd::virtual_address() {
  zlb::os::mutex_guard g(mutex_);
  return vip_;
}

// Lays the stored record over the current settings and hands the result to Configure, which stops
// the daemon only if a router setting really changed. debug_ is set here because Configure does
// not take it.
void Vrrpd::update() {
  record_values v;
  {
    zlb::os::mutex_guard g(mutex_);
    v = current(ConnectionTester::ConnectionTester::DEFAULT_POLL_PERIOD, 30, 4);
    zlb::configs::read_fields(element_, fields(v));
    debug_ = v.debug;
    if (tester_ != nullptr) tester_->Update();
  }
  Configure(v.enabled, v.vid, v.priority, v.interval, v.vip, v.monitored, v.op, v.poll, v.retry, v.retries);
}

void Vrrpd::finalise() {
  zlb::os::mutex_guard g(mutex_);
  record_values v = current(0, 0, 0);
  element_.set(zlb::configs::fields_text(fields(v)));
  if (tester_ != nullptr) tester_->Finalise();
}

// Leaves the link test's settings out, so Configure can change the polling without stopping the
// daemon. Configure calls this with mutex_ already held, so the mutex has to be recursive.
bool Vrrpd::Equal(bool enabled, int vid, int priority, int interval, zlb::tcpip::address const& vip,
                  std::string const& monitored) {
  zlb::os::mutex_guard g(mutex_);
  return enabled == enabled_.load() && vid == vid_.load() && priority == priority_ && interval == interval_ &&
         vip == vip_ && monitored == monitored_;
}

bool Vrrpd::Configure(bool enabled, int vid, int priority, int interval, zlb::tcpip::address const& vip,
                      std::string const& monitored, ConnectionTester::Operation op, unsigned poll, unsigned retry,
                      unsigned retries) {
  zlb::os::mutex_guard g(mutex_);
  if (!Equal(enabled, vid, priority, interval, vip, monitored)) {
    if (!VIRTUAL_IDS.holds(vid)) {
      std::cout << "VRRP: invalid virtual id specified" << std::endl;
      // Only the id falls back; the rest still applies. With id 9 in force, a call with id 0 and
      // priority 120 leaves 9 and 120.
      vid = vid_.load();
    }
    enabled_.store(enabled);
    vid_.store(vid);
    priority_ = priority;
    interval_ = interval;
    vip_ = vip;
    monitored_ = monitored;
    // The daemon gets its settings on the command line, so a change needs a new process. The next
    // Check decides the permission afresh and starts it.
    stop_daemon();
    permitted_.store(false);
  }
  bool testing = enabled && op != ConnectionTester::OPERATION_DISABLED;
  if (tester_ != nullptr) {
    // A running test is stopped when no longer wanted, and a wanted one is started only after its
    // new settings are in place.
    if (!testing) tester_->Stop();
    // The retry period and count also serve as the establishment's.
    tester_->Configure(op, poll, retry, retries, retry, retries);
    if (testing) tester_->Start();
  }
  tester_running_ = testing && tester_ != nullptr;
  return true;
}

// Runs with mutex_ held, so other users of the lock wait through the grace period too. When no
// process is found, the signal and the wait are skipped, which keeps repeated calls from Check
// quick.
void Vrrpd::stop_daemon() {
  if (int pid = programs().find(PROGRAM)) {
    // The daemon gives up the address at once on SIGUSR2.
    programs().signal(pid, SIGUSR2);
    zlb::os::delay(GRACE_US);
  }
  programs().stop(PROGRAM, "VRRP", debug_);
}

void Vrrpd::StartVrrpdProcess() {
  interface::data const* lan = lan_.load();
  if (lan == nullptr) return;
  runner_.run(std::string(PROGRAM) + " -i " + lan->device + " -v " + std::to_string(vid_.load()) + " -p " +
              std::to_string(priority_) + " -d " + std::to_string(interval_) + " " + vip_.get_address_str() +
              " -S " + STATUS_DIRECTORY + " &");
}

std::string Vrrpd::StatusFileName() {
  interface::data const* lan = lan_.load();
  return std::string(STATUS_DIRECTORY) + "/vrrpd_" + (lan != nullptr ? lan->device : std::string()) + "_" +
         std::to_string(vid_.load()) + ".status";
}

// 0 is disabled, 1 enabled but not permitted, 2 backup and 3 master. The status file counts only
// while permitted, so a leftover file cannot report a master after the permission is withdrawn.
int Vrrpd::Status() {
  if (!enabled_.load()) return 0;
  if (!permitted_.load()) return 1;
  return FileExists(StatusFileName().c_str()) ? 3 : 2;
}

// Check accepts only 1, which an empty label also gives; a label that names no interface gives 2.
int Vrrpd::MonitoredInterfaceServiceStatus() {
  zlb::os::mutex_guard g(mutex_);
  if (monitored_.empty()) return 1;
  interface::data* d = arena_.interfaces.find_and_update_interface(monitored_.c_str(), false);
  return d != nullptr ? d->service_state() : 2;
}

// One tick: decide the permission, report a change of status, then start or stop the daemon to
// match. Disabling returns before the comparison, so a master switched off raises no event.
void Vrrpd::Check() {
  zlb::os::mutex_guard g(mutex_);
  if (!enabled_.load()) {
    permitted_.store(false);
    stop_daemon();
    return;
  }
  interface::data const* lan = lan_.load();
  bool permitted = lan != nullptr && lan->link_up.load() != 0;
  if (!monitored_.empty()) {
    if (MonitoredInterfaceServiceStatus() != 1) permitted = false;
  } else if (arena_.owner.post_result() == 0) {
    permitted = false;
  }
  if (tester_running_ && !tester_->ConnectionUp()) permitted = false;
  // Stored before Status is called, which reads it.
  permitted_.store(permitted);

  int s = Status();
  // Comparing with the last status gives one event per change: 2 to 3 raises VrrpActive, 3 to 2 or
  // 1 raises VrrpInactive, and 1 to 2 raises nothing.
  if (s != last_status_) {
    if (s == 3)
      arena_.event_hub.EventTrigger(events::EventHub::VrrpActive, true);
    else if (last_status_ == 3)
      arena_.event_hub.EventTrigger(events::EventHub::VrrpInactive, true);
    last_status_ = s;
  }

  if (permitted) {
    // A running daemon is left alone; one that has exited is started again on the next tick.
    if (programs().find(PROGRAM) == 0) {
      if (debug_) std::cout << "VRRP: " << "Starting daemon" << std::endl;
      StartVrrpdProcess();
    }
  } else {
    stop_daemon();
  }
}

}  // namespace zt::qnv::services
