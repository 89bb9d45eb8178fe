// The cellular packet-data link's owner: the interface "WLS", the PPP
// secret, the dial-on-demand controller, the link tester, the hso packet
// session and the thread "pppd " that runs the session's state machine
// (wls-3g-ppp.h) on the unit's side of its environment.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/cellular/wls-3g-hso.h"
#include "monitor/cellular/wls-3g-ppp-data.h"
#include "monitor/cellular/wls-3g-ppp.h"
#include "monitor/events-hub.h"
#include "monitor/network/connection-tester.h"
#include "monitor/network/diald-manager.h"
#include "monitor/network/ppp-secrets.h"
#include "monitor/process.h"
#include "monitor/watchdog.h"
#include "zlb/os/condition.h"
#include "zlb/os/thread.h"

namespace zt::qnv {
class arena;
namespace interface {
class data;
}
}  // namespace zt::qnv

namespace zt::qnv::wls_3g {

class at_parser;
class manager;

namespace ppp {

// The hub's VRRP actions: the link is wanted while this unit is master.
class ConnectLinkCallback : public ::zt::qnv::events::ActionCallback {
 public:
  explicit ConnectLinkCallback(data* d) : data_(d) {}
  int Run() override;

 private:
  data* data_;
};

class DisconnectLinkCallback : public ::zt::qnv::events::ActionCallback {
 public:
  explicit DisconnectLinkCallback(data* d) : data_(d) {}
  int Run() override;

 private:
  data* data_;
};

class manager {
 public:
  static constexpr char const* THREAD_NAME = "pppd ";
  static constexpr int THREAD_PRIORITY = 105;
  static constexpr int THREAD_STACK = 4096;
  static constexpr int STOP_POLLS = 28;

  manager(::zt::qnv::arena& a, ::zt::qnv::wls_3g::manager& owner);
  virtual ~manager();
  manager(manager const&) = delete;
  manager& operator=(manager const&) = delete;

  // Ends the session thread; the owner calls it before its own parts go.
  void shutdown();

  void set_at_parser(at_parser& p) { parser_.store(&p); }
  void set_module_type(int type, std::string const& label);

  void import();
  void update(bool second_pass);
  void finalise();
  void ConnectionMode(link_connection_mode mode);
  // The session restarts with the changed profile at its next pass.
  void restart_with_settings() { machine_.settings_saved(); }

  void start(std::string const& device, bool reset);
  bool stop(bool wait);

  char const* short_state() const { return machine_.short_state(); }
  int errored() const { return machine_.errored(); }
  int DataLinkLayerStatus() const { return machine_.DataLinkLayerStatus(); }
  int state() const { return settings_.state.load(); }
  int snmp_state() const { return settings_.snmp_state.load(); }
  bool connected() const;
  // Appends " (<address>)" while connected.
  void get_ip_string(std::string& out) const;
  // The address alone while connected, else empty.
  std::string get_ip_string() const;
  void interface_event(interface::data& d, unsigned long events);
  void status_logging(std::ostream& out) { machine_.status_logging(out); }
  void WorkAroundATParserBeingUnresponsive(bool on);
  void set_snmp_state() { settings_.snmp_state = snmp_state_of(settings_.state.load()); }

  bool CheckEstablishment(unsigned long attempt_start, bool failed_now) {
    return machine_.CheckEstablishment(attempt_start, failed_now);
  }
  void start_on_demand();
  bool build_config_files();
  bool build_up_command();

  data& get_data() { return settings_; }
  interface::data* get_interface() const { return iface_; }
  HSOPacketSession& get_hso() { return hso_; }
  ::zt::qnv::diald::manager& get_dialer() { return dialer_; }
  ConnectionTester::ConnectionTester& get_tester() { return tester_; }
  bool hso() const { return hso_flag_.load(); }
  std::string const& get_label() const { return label_; }

 protected:
  // The unit's side of the session's environment; tests replace parts of it.
  class unit_environment : public environment {
   public:
    explicit unit_environment(manager& m) : m_(m) {}
    bool module_healthy() override;
    int sim_state() override;
    bool validate_rssi() override;
    bool is_packet_registered() override;
    void ppp_control_csd(bool on) override;
    void rotate_sim() override;
    void recheck_events() override;
    int csd_line_state() override;
    int current_sim() override;
    bool polling_block() override;
    void request_reboot() override;
    bool build_config_files() override { return m_.build_config_files(); }
    bool link_up() override;
    std::string address() override;
    void dns_changed(bool wake) override;
    void run(std::string const& command) override;
    bool process_running(std::string const& command) override;
    void kill(std::string const& command, bool wait, bool verbose) override;
    void start_ping(std::vector<std::string> const& argv) override;
    void hso_start() override { m_.hso_.Start(); }
    void hso_stop(bool wait) override { m_.hso_.Stop(wait); }
    int hso_state() override { return m_.hso_.GetState(); }
    void hso_reset_bad_attempts() override { m_.hso_.ResetBadConnectionAttemptCount(); }
    void tester_start() override { m_.tester_.Start(); }
    void tester_stop() override { m_.tester_.Stop(); }
    bool tester_poll_timed_out() override { return m_.tester_.PollTimedOut(); }
    int tester_establishment_status() override { return m_.tester_.EstablishmentPollStatus(); }
    bool tester_configured() override { return m_.tester_.IsConfigured(); }
    void demand_start() override { m_.start_on_demand(); }
    void demand_stop() override { m_.dialer_.stop(false); }
    bool demand_online() override;
    bool demand_holds_modem() override { return m_.dialer_.is_diald_connected_to_modem(); }
    void pause(unsigned seconds) override;
    void log(std::string const& text) override;
    void debug(std::string const& text) override;

   private:
    manager& m_;
  };

  // The session's thread body.
  void daemon_manager();

 private:
  ::zt::qnv::arena& arena_;
  ::zt::qnv::wls_3g::manager& owner_;
  std::atomic<at_parser*> parser_{nullptr};
  ::zt::qnv::diald::manager dialer_;
  std::string label_ = "WLS-3G";
  std::atomic<int> module_type_{0};
  std::atomic<bool> hso_flag_{false};
  std::atomic<bool> on_demand_allowed_{false};
  interface::data* iface_;
  ::zt::qnv::ppp::password_entry secret_;
  std::string device_;  // under device_lock_
  mutable zlb::os::mutex device_lock_{false};
  zlb::os::thread<manager> thread_;
  watchdog::thread_watch watch_{"3G-PPP", thread_};
  // Keeps a signal that came while the thread was busy with its pass.
  zlb::os::event::logged_condition wake_;
  process launcher_;
  HSOPacketSession hso_;
  data settings_;
  ConnectionTester::ConnectionTester tester_;
  ConnectLinkCallback connect_callback_{&settings_};
  DisconnectLinkCallback disconnect_callback_{&settings_};
  bool hub_registered_ = false;
  unit_environment env_{*this};
  session_machine machine_{env_, settings_};
  std::atomic<bool> quit_{false};
  bool in_loop_ = false;
};

}  // namespace ppp
}  // namespace zt::qnv::wls_3g
