// The cellular packet-data session's state machine: one pass of it runs the
// step of the current state and then the common supervision (settings
// change, establishment check, registration, keep-alive ping, stop and
// disable enforcement, SNMP state). Everything it asks of the unit goes
// through `environment`, so the owner's thread runs it on the unit and
// tests run it on fakes and the simulated clock.
//
//   always on:      1 -> 2 -> 3 -> 4 -> 5
//   dial on demand: 1 -> 2 -> 6 -> 7 -> 8 <-> 9
//   every failure goes through 10 (teardown), which ends in 1;
//   11 (CSD fall-back) is entered from 1 and returns to 1.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/cellular/wls-3g-hso.h"
#include "monitor/cellular/wls-3g-ppp-data.h"

namespace zt::qnv::WlsCommon {
using PPPStates = int;
using PPPSnmpState = int;
}  // namespace zt::qnv::WlsCommon

namespace zt::qnv::wls_3g::ppp {

enum states : int {
  state_idle = 0,
  state_disabled = 1,
  state_initialising = 2,
  state_starting = 3,
  state_waiting = 4,
  state_connected = 5,
  state_demand_start = 6,
  state_demand_started = 7,
  state_demand_waiting = 8,
  state_demand_connected = 9,
  state_restarting = 10,
  state_csd_fallback = 11,
};

enum phases : int {
  phase_none = 0,
  phase_initialising = 1,
  phase_connecting = 2,
  phase_proving = 3,
  phase_established = 4,
  phase_csd = 5,
};

extern char const* const short_states[12];
extern char const* const short_errors[6];
extern char const* const error_strings[6];
extern char const* const short_pin_errors[7];

// The SNMP value of a state.
WlsCommon::PPPSnmpState snmp_state_of(WlsCommon::PPPStates state);

constexpr char const* PPPD_COMMAND = "/bin/pppd file /tmp/config/options.3g";
constexpr char const* DIALD_COMMAND = "/bin/diald";

// What the session asks of the cellular manager, the link and the programs.
class environment {
 public:
  virtual ~environment() = default;
  // The cellular manager.
  virtual bool module_healthy() = 0;
  virtual int sim_state() = 0;
  virtual bool validate_rssi() = 0;
  virtual bool is_packet_registered() = 0;
  virtual void ppp_control_csd(bool on) = 0;
  virtual void rotate_sim() = 0;
  virtual void recheck_events() = 0;
  virtual int csd_line_state() = 0;
  // The SIM slot the board uses now; -1 for a board without SIM selection.
  virtual int current_sim() = 0;
  // The AT driver suspends its polling; false when it refuses.
  virtual bool polling_block() = 0;
  virtual void request_reboot() = 0;
  // The PPP files for the current SIM's profile.
  virtual bool build_config_files() = 0;
  // The interface record.
  virtual bool link_up() = 0;
  virtual std::string address() = 0;
  // Name servers read for the link, DNS changed and the registry woken.
  virtual void dns_changed(bool wake) = 0;
  // Programs: through the launcher (shell command line), found and killed
  // by their command line; the ping as an argument vector.
  virtual void run(std::string const& command) = 0;
  virtual bool process_running(std::string const& command) = 0;
  virtual void kill(std::string const& command, bool wait, bool verbose) = 0;
  virtual void start_ping(std::vector<std::string> const& argv) = 0;
  // The hso packet session.
  virtual void hso_start() = 0;
  virtual void hso_stop(bool wait) = 0;
  virtual int hso_state() = 0;
  virtual void hso_reset_bad_attempts() = 0;
  // The link tester.
  virtual void tester_start() = 0;
  virtual void tester_stop() = 0;
  virtual bool tester_poll_timed_out() = 0;
  virtual int tester_establishment_status() = 0;
  virtual bool tester_configured() = 0;
  // The dial-on-demand controller.
  virtual void demand_start() = 0;
  virtual void demand_stop() = 0;
  virtual bool demand_online() = 0;
  virtual bool demand_holds_modem() = 0;
  // Waits of the teardown; the watch is fed meanwhile.
  virtual void pause(unsigned seconds) = 0;
  virtual void log(std::string const& text) = 0;
  virtual void debug(std::string const& text) = 0;
};

class session_machine {
 public:
  session_machine(environment& env, data& settings);

  void set_hso(bool hso) { hso_ = hso; }
  void set_label(std::string const& label) { label_ = label; }
  void start(bool reset);
  void stop() { running_ = false; }
  void set_at_pause(bool on) { at_pause_ = on; }
  // A save of the settings: the next pass compares the changed flags.
  void settings_saved() { settings_changed_ = true; }

  // One pass: the state's step, then the common steps.
  void pass();
  // True when the attempt failed and the session must restart.
  bool CheckEstablishment(unsigned long attempt_start, bool failed_now);

  int state() const { return settings_.state; }
  int phase() const { return phase_; }
  int failure_count() const { return failure_count_; }
  unsigned long fallback_start() const { return fallback_start_; }
  bool rf_restart_scheduled() const { return rf_scheduled_; }
  char const* short_state() const;
  int errored() const;
  int DataLinkLayerStatus() const;
  void status_logging(std::ostream& out);

 private:
  void step();
  void step_disabled();
  void step_initialising();
  void step_connected();
  void step_restarting();
  void common_steps();
  void go(int s) { settings_.state = s; }
  unsigned long now() const;
  std::string pkt(std::string const& text) const { return label_ + " / PKT: " + text; }

  environment& env_;
  data& settings_;
  std::string label_ = "WLS-3G";
  bool hso_ = true;
  // Set by the owner's callers on other threads; read by the pass.
  std::atomic<bool> running_{false};
  std::atomic<bool> at_pause_{false};
  std::atomic<bool> settings_changed_{false};
  std::atomic<int> phase_{phase_none};
  std::atomic<int> failure_count_{0};
  std::atomic<unsigned long> fallback_start_{0};
  std::atomic<bool> rf_scheduled_{false};
  // The thread's own.
  unsigned long attempt_start_ = 0;
  bool rearm_ = true;
  int last_error_ = 0;
  int error_repeats_ = 0;
  bool kill_done_ = false;
  bool registered_ = false;
  unsigned long loss_time_ = 0;
  int poller_waits_ = 0;
  int last_logged_ = 0;
  std::string ping_command_ = "xxxx";
};

}  // namespace zt::qnv::wls_3g::ppp
