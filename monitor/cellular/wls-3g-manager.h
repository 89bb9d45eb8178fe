// The cellular manager: the one object of the cellular subsystem. It powers
// the radio module, finds its ports, owns the status-port driver and the
// connection components, keeps the settings ("wls-3g-params") and the
// module's observed status, and runs the status thread "wlsstat".
//
// The status thread (wls-3g-status.cpp) does all power and start/stop work;
// other threads only set requests under status_mutex:
//
//   module_request 2 (off) --start, mode not 2--------------> 1 (restart)
//   any            --restart_module, mode not 2-------------> 1
//   any but 2      --shutdown_module / set_operating_mode(2)-> 2
//   2              --set_operating_mode(0 or 1)-------------> 1
//   1              --perform_start (module powered, ports)--> 0
//   2              --the disabled wait ends-----------------> 1
//
// module_off is the power state the status thread last left the module in;
// shutdown_module(true) waits on it, not on a bare signal.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hardware/factory-config.h"
#include "monitor/cellular/at-parser.h"
#include "monitor/cellular/wls-3g-data.h"
#include "monitor/cellular/wls-3g-passthrough.h"
#include "monitor/cellular/wls-3g-csd.h"
#include "monitor/cellular/wls-3g-ppp-manager.h"
#include "monitor/cellular/wls-3g-sms.h"
#include "monitor/cellular/wls-gps.h"
#include "monitor/service-links.h"
#include "monitor/watchdog.h"
#include "zlb/async/core.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/serial/modem-custom-command.h"

namespace zthw::Modems {
class QNV;
}
namespace zthw::Mixin {
class SimSupport;
}

namespace zt::qnv {
class arena;
}
namespace zlb::serial::modem {
class emulator;
}

namespace zt::qnv::wls_3g {

enum module_request : int { no_request = 0, restart_request = 1, shutdown_request = 2 };
enum passthrough_modes : int {
  passthrough_off = 0,
  passthrough_application = 1,
  passthrough_diagnostic = 2,
  diagnostic_bridge_on = 3,
  diagnostic_bridge_off = 4
};

struct band_group {
  unsigned id;
  char const* name;
  unsigned mask;
};
// The six selectable groups; null for an unknown identifier.
band_group const* find_band_group(unsigned id);

bool SupportsModule(FactoryConfig::ModuleType type);
// Whether modules of that type carry a GPS receiver.
bool ModuleSupportsGPS(FactoryConfig::ModuleType type);

// Where the cellular notification goes: the product MIB's sender. Without
// one (the manager on its own, in tests) the manager keeps the last one's
// variables (see last_trap).
class wls_trap_sender {
 public:
  virtual ~wls_trap_sender() = default;
  // Circuit registered, RSSI, packet SNMP state, CSD line state, packet
  // registered.
  virtual void send_wls_trap(long circuit, long rssi, long packet_state, long csd_state, long packet) = 0;
};

class manager : public at_parser_manager, public cellular_power, public gps_module_link, public cellular_status_lines {
 public:
  // The observed status as the status thread reads it: copied with the
  // cellular loop held, so never while status_mutex is held.
  struct observed {
    RegistrationStatus circuit = not_registered;
    RegistrationStatus packet = not_registered;
    bool circuit_registered = false;
    bool packet_registered = false;
    std::string location_id;
    std::string cell_id;
    int rssi = 99;
    int rssi_max = 30;
    int sim_state = 0;
    std::string provider;
  };

  explicit manager(zt::qnv::arena& a);
  ~manager() override;
  manager(manager const&) = delete;
  manager& operator=(manager const&) = delete;

  // --- lifecycle
  void initialise_csd(int ports);
  void set_module_type(FactoryConfig::ModuleType type);
  void update(bool second);
  void import();
  bool Post();
  void start();
  void finalise();
  // The records finalise writes, with nothing applied (no band change,
  // nothing to the module): a page's changes kept to be put back.
  void write_records();
  bool SetDevices();
  void process_bands() override;

  // --- supervision (wls-3g-status.cpp)
  void restart_module(bool count) override;
  void shutdown_module(bool wait) override;
  void recheck_events() override { events_recheck_pending.store(true); }
  bool module_healthy() const;
  bool is_circuit_mode_registered() const;
  bool is_packet_registered() const;
  bool validate_rssi() const;
  int sim_state() const { return snapshot().sim_state; }
  int csd_line_state() const { return csd.line_state(); }
  // The board's SIM slot in use; -1 on a board without SIM selection.
  int current_sim_index() const;
  // The monitor thread's interface events, for the packet-data link.
  void interface_event(interface::data& d, unsigned long events) { ppp.interface_event(d, events); }
  // The status port's "+CRING:" and "+CLIP:" lines.
  void incoming_call_notify(std::string& line) override { csd.incoming_notify(line); }
  csd::data_pipe& get_csd() { return csd; }
  ppp::manager& get_ppp() { return ppp; }
  int PhysicalLayerStatus() const;
  int DataLinkLayerStatus() const;
  void status_logging(std::ostream& out);
  // "RSSI: ", "Registration: " and "Mode: " lines, and those of the mode.
  void status_email_lines(std::string& out) override;
  // A line for each SIM whose PIN was refused.
  void sim_notes(std::ostream& out);
  void handle_events(int which);
  void set_status_led();

  // --- SIMs (wls-3g-sim.cpp)
  void set_primary_sim(unsigned long index);
  void ConfigureSIMRedundancy(bool enabled, unsigned long hold_minutes);
  void rotate_sim(bool count) override;
  void EvaluateSIMRedundancy();
  SimManager& GetCurrentSimManager() override;
  void sim_pin_refused(SimManager& sim) override;
  // A refusal waits for the status thread to save the configuration.
  void save_pin_refusal();
  std::string get_active_sim_port_name() const;
  static unsigned GetSimCount(zthw::Modems::QNV* board);

  // --- modes (wls-3g-modes.cpp)
  void set_operating_mode(WlsCommon::operating_modes mode);
  void check_operating_mode(WlsCommon::operating_modes mode);
  bool connection_errored() const;
  bool port_blocked() override;
  void ppp_control_csd(bool on);
  void set_passthrough(passthrough_modes mode);
  void passthrough_mode(passthrough_modes& last);

  // --- the modem emulators' commands (wls-3g-manager-at.cpp)
  // The cellular commands on one port's emulator.
  void register_cellular_commands(zlb::serial::modem::emulator& em);
  int at_command_wls_switch_mode(zlb::serial::modem::command_context& c);
  int AtCommandCREG(zlb::serial::modem::command_context& c);
  int AtCommandCGREG(zlb::serial::modem::command_context& c);
  int at_command_wls_rssi(zlb::serial::modem::command_context& c);
  int AtCommandCSMS(zlb::serial::modem::command_context& c);
  int AtCommandCMEE(zlb::serial::modem::command_context& c);
  int AtCommandCGDCONT(zlb::serial::modem::command_context& c);
  int AtCommandCPIN(zlb::serial::modem::command_context& c);

  // --- for the driver and the components
  data& get_data() override { return settings; }
  bool debug() const override { return settings.debug; }
  unsigned band_mask() const override { return settings.band_mask; }
  void WorkAroundATParserBeingUnresponsive(bool on) override;
  void set_network_time(long utc_seconds, int zone_minutes) override;
  bool sms_received(zt::qnv::SMS::RxSMS const& m) override { return sms.process_received_sms(m); }
  bool sms_keep_known() override { return sms.forward_to_serial(); }
  bool sms_pop(WlsCommon::SMS::TxMessage& out) override { return sms.pop_tx_message(out); }
  void forward_cds(int length, std::string const& pdu) override {
    sms.ForwardCDSNotification(length, pdu, parser.pending_reports());
  }
  SMS::Service& get_sms() { return sms; }
  at_parser& get_parser() { return parser; }
  void update_config() { parser.update_config(); }
  // For the GPS controller, whose thread may outlive the GPS manager.
  bool ready_to_send_at_command() override { return parser.ready_to_send_at_command(); }
  ATCommandResponse send_at_command(std::string const& command, std::string& reply) override {
    return parser.send_at_command(command, reply);
  }
  // Null unless the module type has GPS.
  GPSManager* get_gps() { return gps.get(); }
  diagnostic::server* get_diagnostic_server() { return diagnostic_server.get(); }
  void set_accelerated_polling(bool on) { parser.set_accelerated_polling(on); }

  void set_trap_sender(wls_trap_sender* s) { trap_sender_.store(s); }
  std::string const& get_label() const { return label; }
  int get_module_request() const { return module_request_.load(); }
  int get_total_restarts() const { return total_restarts.load(); }
  int get_consecutive_restarts() const { return consecutive_restarts.load(); }
  WlsCommon::operating_modes get_active_mode() const { return active_mode.load(); }
  // The driver's observations as the cellular page shows them, copied whole.
  observed get_observed() const { return snapshot(); }
  // The configured mode, as the cellular page shows it.
  WlsCommon::operating_modes get_operating_mode() const { return configured_mode(); }

 private:
  friend class manager_test_access;
  // The pages' keys read the observed status with the cellular loop held.
  friend class web_access;
  friend class SMS::Service;

  observed snapshot() const;

  WlsCommon::operating_modes configured_mode() const;
  // What the settings record says of the first SIM's PIN and of the older
  // band key, applied once the whole record is read.
  struct params_reading {
    bool pin_seen = false;
    bool pin_enabled = false;
    std::string pin;
    bool old_group = false;
    int old_group_value = 0;
  };
  zlb::configs::field_table params_fields(params_reading& r);
  void read_params();
  void write_params();
  bool probe_modem_port();
  zthw::Mixin::SimSupport* sims() const;
  void log(std::string const& text) const;
  void toggle() { watch.toggle(); }
  // A wait of the status thread; false when the manager is going.
  bool pause(unsigned long us);

  void status_manager();
  bool handle_restart(bool on);
  void perform_start(bool fresh);
  void shutdown_mode();
  void wireless_module_prepare_shutdown();
  void disabled_mode();
  // One detach exchange on the open application port: true when a line
  // holding `expect` came within the time-out.
  bool exchange(int fd, char const* command, char const* expect, unsigned long timeout_s, std::string* line);
  void build_subject(std::string& subject, int event, bool raised, observed const& o) const;
  void send_trap(observed const& o);
  // The cellular, SMS and identification commands on every port's emulator.
  void initialise_emulator_commands(int ports);
  int registration_command(zlb::serial::modem::command_context& c, char const* name, bool packet);
  struct emulator_commands;

 public:
  std::atomic<bool> restarting{false};

 private:
  zt::qnv::arena& arena_;
  // The product whose module, SIMs and LED this manager drives.
  zthw::Modems::QNV* board_;
  ppp::manager ppp;
  // What the CSD pipe asks of the unit.
  class csd_link : public csd::host {
   public:
    csd_link(manager& m, zt::qnv::arena& a) : m_(m), a_(a) {}
    int PhysicalLayerStatus() const override;
    int sim_state() const override;
    bool circuit_registered() const override;
    void rotate_sim(bool count) override;
    void recheck_events() override;
    void request_reboot() override;
    void refresh_firewall() override;
    bool polling_block() override;
    void update_config() override;
    zlb::serial::controller* serial_controller() override;
    void get_time(long& now, bool& zone_set, int& zone) override;
    void set_time(long utc, int zone_minutes) override;

   private:
    manager& m_;
    zt::qnv::arena& a_;
  };
  csd_link csd_host;
  csd::data_pipe csd;
  SMS::Service sms;
  at_parser parser;
  std::string label = "WLS-3G";
  bool posted = false;
  std::atomic<WlsCommon::operating_modes> active_mode{WlsCommon::disabled};
  std::string modem_port;
  std::string application_port;
  std::string diagnostic_port;
  std::string gps_port;
  FactoryConfig::ModuleType module_type = FactoryConfig::MODULE_NONE;
  mutable zlb::os::mutex status_mutex{false};
  zlb::os::event::condition status_condition;
  zlb::os::thread<manager> status_thread;
  watchdog::thread_watch watch{"3G-STATUS", status_thread};
  std::atomic<int> module_request_{shutdown_request};
  std::atomic<int> total_restarts{0};
  std::atomic<int> consecutive_restarts{0};
  std::atomic<int> passthrough_request{passthrough_off};
  std::atomic<bool> events_recheck_pending{false};
  // A SIM refused its PIN: the status thread saves the configuration.
  std::atomic<bool> pin_refusal_unsaved_{false};
  zlb::os::mutex event_mutex{false};
  passthrough_client module_side;
  passthrough_client serial_side;
  zlb::async::core* core = nullptr;
  zlb::async::core* cellular_loop = nullptr;
  std::atomic<bool> started{false};
  // Under status_mutex: the status thread left the module powered off.
  bool module_off = true;
  std::atomic<bool> stopping_{false};
  // Ends the status thread's waits when the manager goes.
  zlb::os::event::logged_condition stop_wake_;
  std::atomic<wls_trap_sender*> trap_sender_{nullptr};
  // The variables of the last notification, while no sender is attached.
  std::vector<long> last_trap;
  data settings;
  // Made by set_module_type for the types with GPS.
  std::unique_ptr<GPSManager> gps;
  // Made by start when the bridge is enabled ("z").
  std::unique_ptr<diagnostic::server> diagnostic_server;
  // Made when the ports get their commands.
  std::shared_ptr<emulator_commands> at_commands_;
};

}  // namespace zt::qnv::wls_3g
