// Circuit-switched data calls on the radio module's data port: the call
// pipe that initialises the port, answers and places calls and connects
// them to a serial port, the CSD PPP server or the mux menu; the per-port
// network handler; the port line speed and bearer speed.
//
// Threads: all of the pipe's work runs in the serial controller's loop.
// start/stop come from the cellular manager's threads under the loop's
// guard. Line state, call count and byte counters are atomics because the
// status thread, the web area, SNMP and DNP3 read them without a lock.
//
// Line states: 0 offline --dial--> 1 dialling --carrier--> 4 online;
// 0 --RING--> 2 ringing --answer--> 3 answering --carrier--> 4; any of
// 1, 2, 3 --result, time-out, DSR lost, hang-up--> 0; 4 --carrier lost--> 0.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <semaphore>
#include <string>
#include <vector>

#include "monitor/network/ppp-secrets.h"
#include "monitor/process.h"
#include "zlb/async/client.h"
#include "zlb/buffers/pool.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/serial/handlers.h"
#include "zlb/serial/modem-custom-command.h"
#include "zlb/serial/persistent-variable.h"
#include "zlb/tcpip/address.h"

namespace zlb::configs {
class agent;
}
namespace zlb::serial {
class controller;
namespace modem {
class emulator;
}
}  // namespace zlb::serial
namespace zt::qnv {
class arena;
namespace interface {
class data;
class manager;
}  // namespace interface
namespace diald {
class manager;
}
}  // namespace zt::qnv

namespace zt::qnv::WlsCommon {
enum CsdLineStates : int { csd_offline = 0, csd_dialing = 1, csd_ringing = 2, csd_answering = 3, csd_online = 4 };
}

namespace zt::qnv::wls_3g::csd {

extern char const* const short_states[5];
enum call_types : int { call_data = 0, call_voice = 1, call_fax = 2, call_other = 3 };
enum events : int { ev_ring = 0, ev_no_answer = 1, ev_answer = 2, ev_busy = 3, ev_connected = 4, ev_hangup = 5 };
extern char const* const verbose_results[9];
// Whether a module line carries result code n: it holds the text, or is
// exactly the digit.
bool matches_result(std::string const& line, int n);

// ---- bearer speed ----

enum CbstSpeeds : int {};
char const* CbstSpeedsStr(int code);
bool ValidateCbstSpeeds(int code);
bool ConvertCbstSpeeds(int code, CbstSpeeds& out);

class ext_pipe;

// A port's line speed as its modem emulator sets, saves and restores it.
// The serial stub holds the speed; a change is applied 100 ms after the
// command's "OK" by one worker shared by all ports, one change at a time.
class PersistentBaud : public zlb::serial::PersistentVariableIf {
 public:
  explicit PersistentBaud(ext_pipe& owner);
  bool SaveCurrentAsPersistent() override;
  void Reset() override;
  // 0 or a speed of the baud-rate table; waits while another change is in
  // flight.
  bool SetCurrent(int baud);
  int GetCurrent();
  void SetExecute();
  int pending() const { return pending_.load(); }

 private:
  struct worker;
  static worker& the_worker();

  ext_pipe& owner_;
  std::atomic<int> pending_{-1};
};

// ---- settings ----

struct data {
  data();
  void insert(zlb::configs::agent& store);
  void read();
  void write();

  int mode = 0;
  int fixed_port = 0;
  zlb::configs::element config;
  std::atomic<bool> changed{false};
  bool mux_prompt = true;
  bool escape_enabled = false;
  char escape_char = '?';
  int escape_guard_s = 2;
  int default_port = -1;
  int hold_threshold = 50;
  int default_timeout_s = 15;
  zlb::serial::PersistentVariable<CbstSpeeds> bearer;
  zlb::configs::element mux_params;
  // The PPP server.
  zlb::tcpip::address local;
  bool keep_local = false;
  zlb::tcpip::address remote;
  bool keep_remote = false;
  bool proxy_arp = false;
  int auth = 2;
  std::string user;
  std::string password;
  zlb::configs::element ppp_params;
  zlb::configs::element ppp_userpass;
  // Run time.
  std::atomic<int> line_state{0};
  std::atomic<bool> data_mode{false};
  std::atomic<int> call_count{0};
  std::atomic<unsigned long> online_seconds{0};
  std::atomic<unsigned long> call_start{0};
  std::atomic<unsigned long> rx_total{0}, tx_total{0}, rx_call{0}, tx_call{0};
};

// The record texts, for the records and their tests.
void read_config(char const* text, data& d);
void read_mux(char const* text, data& d);
void read_ppp(char const* text, data& d);
void read_userpass(char const* text, data& d);
std::string config_text(data const& d);
std::string mux_text(data& d);
std::string ppp_text(data& d);

// ---- what the pipe needs of the unit ----

class host {
 public:
  virtual ~host() = default;
  virtual int PhysicalLayerStatus() const = 0;
  virtual int sim_state() const = 0;
  virtual bool circuit_registered() const = 0;
  virtual void rotate_sim(bool count) = 0;
  virtual void recheck_events() = 0;
  virtual void request_reboot() = 0;
  // The serial service's firewall openings and a firewall reload.
  virtual void refresh_firewall() = 0;
  virtual bool polling_block() = 0;
  virtual void update_config() = 0;
  virtual zlb::serial::controller* serial_controller() = 0;
  // The unit's local second, whether a zone is set, and the zone in
  // quarter hours; and a clock setting with its zone in minutes
  // (2147483647: none).
  virtual void get_time(long& now, bool& zone_set, int& zone) = 0;
  virtual void set_time(long utc, int zone_minutes) = 0;
};

class data_pipe;

// The CSD PPP server: pppd on a pseudo-terminal joined to the call.
class ppp_client : public zlb::async::client {
 public:
  enum states : int { idle = 0, starting = 1, waiting = 2, connected = 3, stopping = 4, ended = 5 };
  static constexpr char const* options_path = "/tmp/config/options.csd";

  ppp_client(data_pipe& pipe, arena* a);
  ~ppp_client() override;
  void set_label(char const* label) { label_ = label; }
  void start();
  bool stop(bool wait);
  void data_to_ppp(char const* bytes, int length);
  int state() const { return state_.load(); }
  bool running() const { return running_.load(); }
  interface::data* get_interface() const { return iface_; }
  zt::qnv::ppp::password_entry& secret() { return secret_; }
  // The options file's text for the settings and slave device.
  static std::string options_text(data const& d, std::string const& slave);
  // Sets the secret; false (logged) when authentication is on without a
  // user or password.
  bool set_secret(data const& d, int chap_flags);

  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

 private:
  void startup_session();
  void restart_session();
  void session_dead();
  void log(std::string const& text) const;
  bool pppd_runs() const;

  data_pipe& pipe_;
  arena* arena_;
  std::string label_ = "WLS-3G";
  int master_ = -1, slave_ = -1;
  std::vector<char> out_;
  std::unique_ptr<process> runner_;
  interface::data* iface_ = nullptr;
  zt::qnv::ppp::password_entry secret_;
  std::atomic<bool> running_{false};
  int countdown_ = 0;
  std::atomic<int> state_{idle};
  std::string command_;
};

// The network handler 100 of every port while CSD is in force.
class ext_pipe : public zlb::serial::network_handler {
 public:
  ext_pipe(data_pipe& pipe, zlb::configs::agent& store, int port, zlb::buffers::pool* pool, zlb::os::mutex& m);
  void ReadConfigurationElements() override;
  void finalise() override;
  void stop() override;
  void net_data_in(zlb::buffers::handle&, zlb::tcpip::address*) override {}
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(zlb::serial::message& m) override;
  bool connect(zlb::serial::controller const&, zlb::tcpip::address&, zlb::tcpip::address&, unsigned long&,
               unsigned long&) override {
    return false;
  }
  bool listen(zlb::serial::controller const&, zlb::tcpip::address&) override { return false; }
  bool accept(zlb::tcpip::address&) override { return false; }

  bool get_emulate() const { return emulate_.load(); }
  void set_emulate(bool on) { emulate_ = on; }
  void event(events e, int code = -1);
  void session_start();
  void session_stop();
  void payload_data_in(char const* bytes, int length);
  // To the port's serial stub.
  int send_status(zlb::serial::message& m) { return status_message_out(m); }
  PersistentBaud& saved_speed() { return speed_; }
  int port() const { return port_; }

 private:
  PersistentBaud speed_;
  data_pipe& pipe_;
  zlb::buffers::pool* pool_;
  zlb::os::mutex& mutex_;
  int port_;
  std::atomic<bool> emulate_{false};
  zlb::configs::element element_;
};

class data_pipe : public zlb::async::client {
 public:
  static constexpr int function_emulated = 100;
  static constexpr int function_raw = 101;
  static constexpr int network_csd = 100;
  static constexpr int ppp_port = 100;
  static constexpr int buffer_size = 8192;
  static constexpr int hold_size = 256;

  // Without an arena (tests) there is no PPP server and no dial-out.
  data_pipe(arena* a, host& h, zlb::configs::agent& store);
  ~data_pipe() override;

  void set_module_type(int type, std::string const& label);
  void initialise(int ports);
  void start(std::string const& device);
  bool stop();
  void update();
  void finalise();
  char const* short_state() const;
  void status_logging(std::ostream& out);
  int error_state() const;
  int DataLinkLayerStatus() const;
  bool in_state_transition() const;
  void WorkAroundATParserBeingUnresponsive(bool on);
  ext_pipe* get_pipe(int port);

  void dial_request(int port, char const* number);
  void event(int port, events e);
  void payload_data_in(int port, unsigned char const* bytes, int length);
  void ppp_session_error();
  // A "+CRING:"/"+CLIP:" line of the status port, or a line of the data
  // port.
  void incoming_notify(std::string const& line);

  int at_command_set_cbst(zlb::serial::modem::command_context& c);
  int at_command_set_ipr(zlb::serial::modem::command_context& c);
  int ATCommandCCLK(zlb::serial::modem::command_context& c);

  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

  int line_state() const { return settings.line_state.load(); }
  int mode() const { return mode_copy_; }
  int call_count() const { return settings.call_count.load(); }
  int phase() const { return phase_.load(); }
  int init_step() const { return step_; }
  int selected() const { return selected_; }
  int diald_process_state() const;
  int diald_link_state() const;
  ppp_client* get_ppp() { return ppp_.get(); }
  // The dial-out controller; null without an arena.
  diald::manager* get_dialer() { return dialer_.get(); }

  data settings;

 protected:
  // The data port's control lines (TIOCM_* bits); false when they cannot
  // be read. Tests replace them.
  virtual bool read_modem_lines(int& bits);
  virtual void set_dtr(bool on);

 private:
  friend class ext_pipe;
  friend class ppp_client;

  void log(std::string const& text) const;
  void arm(int ms) { set_timeout(ms); }
  bool internal_start();
  void internal_stop();
  bool open_port();
  void close_port();
  void tick();
  void initialise_modem();
  void network_check();
  void check_modem_lines();
  void change_line_state(int s);
  bool transition_step();
  void ring_step();
  void ring_handling();
  void per_second_step();
  void online_step();
  void modem_input(char const* bytes, int length);
  void modem_lines();
  void modem_data_in(char const* bytes, int length);
  void modem_data_out(char const* bytes, int length);
  // A call's bytes go to the module's port at once, where it takes them, not
  // a loop pass later; what it leaves (or an error) waits for the writable
  // event.
  void pass_on();
  void modem_send(char const* text) { modem_data_out(text, static_cast<int>(std::char_traits<char>::length(text))); }
  void to_selected(char const* bytes, int length);
  void mux_input(char const* bytes, int length);
  void mux_answer(std::string const& text);
  void mux_prompt();
  void to_caller(char const* bytes, int length);
  void select_default();
  void select_port(int n);
  void deselect_port();
  void tell(int port, events e, int code = -1);
  void tell_selected_hangup(int code);
  void hangup();
  bool valid_port(int p) const { return p >= 0 && p < static_cast<int>(pipes_.size()); }
  void start_dial_out();
  void dial_out_watch();

  arena* arena_;
  host& host_;
  zlb::configs::agent& store_;
  std::unique_ptr<ppp_client> ppp_;
  std::unique_ptr<diald::manager> dialer_;
  std::string label_ = "WLS-3G";
  zlb::serial::modem::command_handler cbst_cb_, ipr_cb_, cclk_cb_;
  int flags_ = 0;
  std::atomic<int> phase_{0};
  int step_ = 0;
  int step_countdown_ = 0;
  unsigned long init_start_ = 0;
  int init_failures_ = 0;
  bool initialised_ = false;
  std::string device_;
  int fd_ = -1;
  bool at_pause_ = false;
  std::vector<std::unique_ptr<ext_pipe>> pipes_;
  int selected_ = -1;
  bool outgoing_ = false;
  std::string out_;
  std::string lines_;
  int mode_copy_ = 0;
  int selections_ = 0;
  std::string hold_;
  int divider_ = 0, offline_idle_ = 0, ring_timeout_ = 0, connect_timeout_ = 0, hangup_countdown_ = 0,
      post_hangup_ = 0, strip_window_ = 0, pending_nc_ = 0, silence_ = 0, caller_guard_ = 0, answer_countdown_ = 0,
      ring_holdoff_ = 0, transition_ = 0;
  unsigned long loss_start_ = 0;
  bool registered_ = false;
  int recoveries_ = 0;
  int call_type_ = call_other;
  bool type_shown_ = false;
  unsigned long type_time_ = 0;
  std::string caller_id_;
  bool id_shown_ = false;
  unsigned long id_time_ = 0;
  std::string dial_;
  int dsr_countdown_ = -1;
  int port_escape_ = 0, port_plus_ = 0;
  int caller_escape_ = 0, caller_count_ = 0;
  int last_link_ = 0;
  bool dialer_holding_ = false;
  zlb::os::mutex mutex_{false};
};

}  // namespace zt::qnv::wls_3g::csd
