// The VRRP controller: settings, the per-tick decision and the daemon.
#include "monitor/network/vrrpd.h"

#include <signal.h>

#include <cstdio>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/record-fields.h"
#include "monitor/network/services-manager.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "zlb/configs/tokenise.h"
#include "zlb/os/time.h"

namespace zt::qnv::services {

namespace {

constexpr unsigned long GRACE_US = 150000;  // after SIGUSR2, before the stop

std::string format(const char* f, auto... values) {
  char buffer[zlb::configs::element::max_value + 1];
  std::snprintf(buffer, sizeof buffer, f, values...);
  return buffer;
}

unsigned unsigned_number(const char* text) { return static_cast<unsigned>(std::strtoul(text, nullptr, 10)); }

process_table& host_table() {
  static process_table* table = new process_table;  // lives as long as the process
  return *table;
}

}  // namespace

Vrrpd::Vrrpd(arena& a, interface::data const* lan) : arena_(a), runner_("VRRP: "), lan_(lan), element_(a.store, "vrrpd", "") {}

Vrrpd::~Vrrpd() = default;

void Vrrpd::setup_tester() {
  if (tester_ == nullptr)
    tester_ = std::make_unique<ConnectionTester::ConnectionTester>(arena_, debug_, "VRRP", "vrrp-poll", nullptr, 1);
}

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

void Vrrpd::update() {
  bool enabled, debug;
  int vid, priority, interval;
  zlb::tcpip::address vip;
  std::string monitored;
  ConnectionTester::Operation op = ConnectionTester::OPERATION_DISABLED;
  unsigned poll = ConnectionTester::ConnectionTester::DEFAULT_POLL_PERIOD, retry = 30, retries = 4;
  {
    zlb::os::mutex_guard g(mutex_);
    enabled = enabled_.load();
    debug = debug_;
    vid = vid_.load();
    priority = priority_;
    interval = interval_;
    vip = vip_;
    monitored = monitored_;
    if (tester_ != nullptr) {
      op = tester_->GetOperation();
      poll = tester_->PollPeriod();
      retry = tester_->RetryPeriod();
      retries = tester_->Retries();
    }
    char* value = nullptr;
    char* next = nullptr;
    while (char key = zlb::configs::tokenise_element(element_, ';', value, next, 0)) {
      switch (key) {
        case 'a': record::address(value, vip); break;
        case 'd': debug = record::flag(value); break;
        case 'e': enabled = record::flag(value); break;
        case 'i': vid = record::number(value); break;
        case 'm': monitored = value; break;
        case 'p': priority = record::number(value); break;
        case 'q': {
          int number = record::number(value);
          if (!ConnectionTester::ConvertOperation(number, op))
            std::cout << "VRRP: invalid polling operating mode specified " << number << std::endl;
          break;
        }
        case 'r': poll = unsigned_number(value); break;
        case 's': retries = unsigned_number(value); break;
        case 't': interval = record::number(value); break;
        case 'u': retry = unsigned_number(value); break;
        // The cellular interface by its role: its label is the monitored one.
        case 'w': monitored = record::flag(value) ? cellular_label() : std::string(); break;
        default: break;
      }
    }
    debug_ = debug;
    if (tester_ != nullptr) tester_->Update();
  }
  Configure(enabled, vid, priority, interval, vip, monitored, op, poll, retry, retries);
}

void Vrrpd::finalise() {
  zlb::os::mutex_guard g(mutex_);
  std::string cellular = cellular_label();
  int w = !cellular.empty() && cellular == monitored_ ? 1 : 0;
  int op = tester_ != nullptr ? static_cast<int>(tester_->GetOperation()) : 0;
  unsigned poll = tester_ != nullptr ? tester_->PollPeriod() : 0;
  unsigned retry = tester_ != nullptr ? tester_->RetryPeriod() : 0;
  unsigned retries = tester_ != nullptr ? tester_->Retries() : 0;
  element_.set(format("d=%d;e=%d;i=%d;p=%d;t=%d;a=%s;w=%d;m=%s;q=%d;r=%d;u=%d;s=%d", debug_ ? 1 : 0,
                      enabled_.load() ? 1 : 0, vid_.load(), priority_, interval_, vip_.get_address_str().c_str(), w,
                      monitored_.c_str(), op, static_cast<int>(poll), static_cast<int>(retry),
                      static_cast<int>(retries))
                   .c_str());
  if (tester_ != nullptr) tester_->Finalise();
}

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
    if (vid < 1 || vid > 255) {
      std::cout << "VRRP: invalid virtual id specified" << std::endl;
      vid = vid_.load();
    }
    enabled_.store(enabled);
    vid_.store(vid);
    priority_ = priority;
    interval_ = interval;
    vip_ = vip;
    monitored_ = monitored;
    stop_daemon();
    permitted_.store(false);
  }
  bool testing = enabled && op != ConnectionTester::OPERATION_DISABLED;
  if (tester_ != nullptr) {
    if (!testing) tester_->Stop();
    // The retry period and count also serve as the establishment's.
    tester_->Configure(op, poll, retry, retries, retry, retries);
    if (testing) tester_->Start();
  }
  tester_running_ = testing && tester_ != nullptr;
  return true;
}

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

int Vrrpd::Status() {
  if (!enabled_.load()) return 0;
  if (!permitted_.load()) return 1;
  return FileExists(StatusFileName().c_str()) ? 3 : 2;
}

int Vrrpd::MonitoredInterfaceServiceStatus() {
  zlb::os::mutex_guard g(mutex_);
  if (monitored_.empty()) return 1;
  interface::data* d = arena_.interfaces.find_and_update_interface(monitored_.c_str(), false);
  return d != nullptr ? d->service_state() : 2;
}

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
  permitted_.store(permitted);

  int s = Status();
  if (s != last_status_) {
    if (s == 3)
      arena_.event_hub.EventTrigger(events::EventHub::VrrpActive, true);
    else if (last_status_ == 3)
      arena_.event_hub.EventTrigger(events::EventHub::VrrpInactive, true);
    last_status_ = s;
  }

  if (permitted) {
    if (programs().find(PROGRAM) == 0) {
      if (debug_) std::cout << "VRRP: " << "Starting daemon" << std::endl;
      StartVrrpdProcess();
    }
  } else {
    stop_daemon();
  }
}

}  // namespace zt::qnv::services
