// Control of one dial-on-demand daemon (diald) for one device: its
// configuration, pppd options and dial-script variables, its control and
// monitor FIFOs, its launch, its link state read from the monitor FIFO, the
// PPP device it brought up handed to the interface registry, the switch
// between primary and back-off redial timers after repeated short
// connections, and its stop in stages (a polite quit, SIGTERM, SIGKILL).
//
// The manager is a client of the serial server's event loop: the timer
// drives the start and stop sequence, readable() the monitor FIFO. Owners
// call start, stop, reset and write_ppp_conf from their own threads; those
// change only flags and the timer. Settings and the PPP parameters are
// changed under get_lock(), which must not be held while calling start,
// stop or reset (re-arming the timer waits for the loop, which takes the
// lock briefly).
#pragma once

#include <atomic>
#include <string>

#include "monitor/network/diald-monitor.h"
#include "monitor/network/ppp-secrets.h"
#include "monitor/process.h"
#include "zlb/async/client.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {
class arena;
namespace interface {
class data;
}
}  // namespace zt::qnv

namespace zt::qnv::diald {

// The link states as the daemon names them on its monitor FIFO; 14 is a name
// not in the table.
using diald_state = int;
enum : int {
  STATE_DOWN = 0,
  STATE_CONNECT = 1,
  STATE_STOP_DIAL = 2,
  STATE_KILL_DIAL = 3,
  STATE_START_LINK = 4,
  STATE_STOP_LINK = 5,
  STATE_KILL_LINK = 6,
  STATE_UP = 7,
  STATE_DISCONNECT = 8,
  STATE_CLOSE = 9,
  STATE_RETRY = 10,
  STATE_ERROR = 11,
  STATE_ZOMBIE = 12,
  STATE_HALF_DEAD = 13,
  STATE_UNKNOWN = 14,
};

using diald_modes = int;
enum : int { MODE_DISABLED = 0, MODE_MANUAL = 1, MODE_DEMAND = 2, MODE_ALWAYS = 3 };

// The manager's own sequence.
enum process_states : int {
  PROCESS_IDLE = 0,
  PROCESS_LAUNCHED = 1,
  PROCESS_WAIT_DEVICE = 2,
  PROCESS_CONNECT_MONITOR = 3,
  PROCESS_MONITORING = 4,
  PROCESS_STOPPING = 5,
};

const char* diald_state_description(diald_state state);
const char* diald_modes_description(diald_modes mode);
// The index of a state name, STATE_UNKNOWN when it is not one.
diald_state diald_state_from_name(const std::string& name);

// The PPP parameters an owner hands over, copied by value.
struct ppp_config {
  int auth = 0;  // carried for the owner
  ppp::password_entry* credentials = nullptr;
  int unit = 0;
  zlb::tcpip::address local;
  zlb::tcpip::address remote;
  std::string connect;       // empty: the unit's connect script
  std::string disconnect;    // empty: the unit's disconnect script
  std::string options_file;  // empty: the options this manager writes
};

// The settings, in "diald-<name>" (m mode, i idle minutes, a attempts,
// g good minutes, r redial and b back-off seconds, t dial timeout, d debug)
// and the phone numbers in "diald-nums-<name>".
struct data {
  data(zlb::configs::agent& store, const char* name);

  // Parses "diald-<name>"; a value that is not a number keeps its field.
  void update();
  void finalise();
  zlb::configs::field_table fields();

  int mode = MODE_DISABLED;
  zlb::configs::element numbers;
  int dial_timeout = 60;
  int idle_minutes = 15;
  int max_attempts = 4;
  int min_good_minutes = 10;
  int redial_seconds = 60;
  int backoff_seconds = 2700;
  bool debug = false;
  zlb::configs::element element;
};

class manager : public zlb::async::client {
 public:
  static constexpr int FIRST_TIMER_MS = 100;
  static constexpr int LAUNCH_CHECK_MS = 2000;
  static constexpr int STEP_MS = 1000;
  static constexpr int MONITORING_MS = 5000;
  static constexpr int RELAUNCH_MS = 10000;
  static constexpr int START_COUNT = 30;
  static constexpr int STOP_COUNT = 35;
  static constexpr int SIGTERM_AT = 8;
  static constexpr unsigned long CLOSE_HOLD_S = 16;
  static constexpr int STOP_TRIES = 20;
  static constexpr unsigned long STOP_TRY_US = 2000000;

  // name forms the elements ("Serial 1", "WLS-3G", "WLS-CSD"). Idle, not
  // running; the owner enters it in the loop.
  manager(arena& a, char const* name);
  // Closes the FIFOs; the owner removed it from the loop.
  ~manager() override;

  void register_interface(interface::data& iface);
  // Stores the port (-1: not a port of the serial server), the device and
  // the PPP parameters, then applies the mode.
  void start(int port, char const* device, ppp_config& ppp);
  // The PPP parameters for the next launch.
  void write_ppp_conf(ppp_config& ppp);
  // Modes 0 and 1 stop, 2 and 3 start.
  void reset(bool wait);
  // Runs the daemon, or restarts one that runs.
  void start();
  // With wait, returns once the modem is free (up to 20 tries 2 s apart).
  bool stop(bool wait);
  bool is_diald_connected_to_modem();
  bool can_start();

  void update();
  void finalise();

  // What the pages show.
  int get_mode();
  diald_state get_dial_state() const { return dial_state_.load(); }
  int get_process_state() const { return process_state_.load(); }
  std::string get_last_result();
  bool is_running() const { return running_.load(); }
  bool in_backoff() const { return backoff_.load(); }
  std::string get_command();

  // Guards settings, ppp, the device and the last result.
  zlb::os::mutex& get_lock() { return lock_; }
  data settings;

  // The loop's.
  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

 private:
  // On the loop's thread.
  void initiate();
  void terminate();
  bool daemon_running();
  bool extract_interface();
  void unblock();
  void write_control(const char* text);
  bool write_variables();
  void open_fifos();
  void close_fifos();
  void handle_monitor_event(const monitor_event& e);
  void backoff_rule(diald_state before, diald_state after);
  void set_alias_device(const std::string& name);
  // The device's base name ("ttyS0" of "/dev/ttyS0").
  std::string base_name();

  zlb::os::mutex lock_{false};
  std::string last_result_;
  arena& arena_;
  std::atomic<int> port_{-1};
  std::string device_;
  interface::data* iface_ = nullptr;
  process launcher_;
  std::atomic<bool> running_{false};
  std::atomic<bool> terminate_requested_{false};
  std::atomic<int> process_state_{PROCESS_IDLE};
  std::atomic<unsigned long> dial_started_{0};
  std::atomic<bool> backoff_{false};
  std::atomic<int> short_connections_{0};
  std::atomic<int> dial_state_{STATE_DOWN};
  std::atomic<unsigned long> state_entered_{0};
  monitor_reader monitor_;
  std::string command_;
  int countdown_ = 0;
  int control_fifo_ = -1;
  int monitor_fifo_ = -1;
  ppp_config ppp_;
};

// Whether a phone list holds only dial characters: digits, blanks and
// + * # , W P T (either case).
bool valid_phone_list(const std::string& text);
// Whether a PPP name can stand as one word of the pppd options: no blank,
// quote, backslash or control character.
bool valid_ppp_name(const std::string& text);

}  // namespace zt::qnv::diald
