// The daemon's central object: builds the arena of managers and the services
// around it, sets up the built-in accounts, runs the power-on checks, starts
// every manager and then keeps the main thread as the console loop.
//
// States: 0 after construction (the monitor thread idles), 1 from the start
// of post, 2 once start has started every manager (the monitor thread's full
// tick). The main thread alone feeds the hardware watchdog once start runs.
#pragma once

#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/craft-service.h"
#include "monitor/datastore.h"
#include "monitor/process.h"
#include "monitor/product-leds.h"
#include "monitor/service-links.h"
#include "monitor/system/gpio-service.h"
#include "monitor/vpn/ipsec-manager.h"
#include "monitor/vpn/pptp-l2tp-manager.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "monitor/watchdog.h"
#include "monitor/web/web-service.h"
#include "zlb/tcpip/config.h"
#include "zlb/tcpip/telnet-server.h"
#include "zlb/acl/check-password.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zt::qnv {

namespace snmp {
class ProductTraps;
}

class service {
 public:
  enum states : int { constructed = 0, starting = 1, running = 2 };

  // Installed VPN programs, as check_available_vpns finds them.
  enum vpn_programs : unsigned { ssl_vpn = 1, ipsec = 2, pptp_l2tp = 4 };

  // Given the web root (a path of the unit): builds everything, sets up the
  // accounts and starts the monitor thread.
  explicit service(char const* web_root);
  // Never reached in operation: stops the monitor thread, then the members
  // go in reverse order.
  ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // The configuration passes over the store (service-config.cpp).
  void read_config();
  // A backup read into the store in the same three steps and saved; 0 when
  // the file is not a valid configuration, otherwise 1. The running managers
  // keep their settings: the import takes effect at the next start.
  int import_config(char const* path);
  // The same; a refused file leaves the store untouched and its reason
  // (import_refusal) in reason.
  int import_config(char const* path, std::string& reason);
  // Why a file may not replace the configuration, empty when it may: it is
  // no store, a record is not whole, a record that every
  // saved configuration of this product holds is missing (the users'
  // password digests, the system's own settings), or it was saved by a
  // release newer than this one or by no release this unit knows.
  std::string import_refusal(char const* path);
  // The whole store, compressed, into a file of the unit; the store's result.
  bool export_config(char const* path);
  // Clears the saved configuration in flash; takes effect at the next start.
  void reset_config();
  // Applies the host name: cut, defaulted, the hosts file and the system's.
  void hostname_handler();
  // Applies the non-volatile log settings: the debug log mask, the logger's
  // settings file and its reread.
  void non_volatile_log_setup();
  // One temperature reading with its alarm (the monitor thread's).
  void read_temperature();
  // Writes the status log when it is due since the uptime given; true when
  // it wrote one.
  bool status_logging(unsigned long since);

  // Requests served by the monitor thread (service-monitor.cpp); each sets
  // its flag and returns at once.
  void request_write_config();
  void request_interface_config_set();
  void request_firewall_reload();
  // With true: refuses (false) while a reboot is requested, else locks out
  // reboot requests; with false: serves them again.
  bool lockout_reboots(bool locked_out);
  // "/tmp/timed-reboot" for the outside timed-reboot program.
  void timed_reboot_setup(bool locked_out);
  // Units without a power chip: the monitor flashes the LEDs for the time,
  // then ends, and the watchdog restarts the unit.
  void emulate_power_chip(int seconds) { power_chip_countdown_.store(seconds); }
  void cancel_emulate_power_chip() { power_chip_countdown_.store(0); }
  // Adds or removes an interface bridged with the LAN; 1 when the list
  // changed, 0 otherwise.
  int bridge_to_lan(char const* name, bool add);
  // Saves the whole configuration under the write mutex: every manager's
  // settings into the store, the store's next copy, the flash copy. True
  // only when the store's copy was written ("SYS: " says why not).
  bool write_config();
  // The power-on checks; the result of the serial-port check.
  bool post();
  // Starts every manager, then runs the console loop on the main thread;
  // returns only when an exception leaves it.
  void start(std::ostream& console);

  // Board selection: the product of this unit's hardware (the placeholder
  // when it is not recognised, after "Unable to select board") kept in the
  // arena; returns the board-selected flag.
  bool get_modem_interface();
  // Bits of vpn_programs for the VPN programs installed under the unit root.
  unsigned check_available_vpns();
  // The built-in users, groups and access lists.
  void initialise_users_and_groups();
  // The shell's directories, variables and access lists, and the commands
  // of the daemon's own.
  void initialise_shell_nodes();
  // Prints the line of every finished login check (console, telnet, web).
  void auth_notify_callback(zlb::acl::auth_responses outcome, std::string& service, std::string& remote,
                            std::string& user);
  // The monitor thread's body.
  void monitor();
  // Appends the status text of the LAN (vpns false) or of the VPN managers
  // (vpns true) for the status SMS and e-mail; with verbose, a blank after
  // each name and an end of line after each status.
  void iface_status_as_string(std::string& text, bool vpns, bool verbose);
  // A start (1), stop (0) or restart (2) of the tunnel of that name, handed
  // to the SSL VPN, IPsec and PPTP/L2TP managers that exist.
  void vpn_control(int control, const char* name);
  // "LAN IP address is " and the LAN's address, when there is a LAN.
  void print_lan_address();

  arena& get_arena() { return arena_; }
  int state() const { return state_.load(); }
  bool monitor_started() const { return monitor_started_.load(); }
  bool board_selected() const { return board_selected_; }
  // The POST result: 1 passed, 0 failed (0 until post has run).
  int post_result() const { return datastore_.post_result.load(); }
  const std::string& web_root() const { return web_root_; }
  // The temperature sensor's I2C address post found; 0: none.
  unsigned temperature_sensor() const { return datastore_.temp_sensor_present.load() ? temperature_sensor_ : 0; }
  // The daemon's own settings and shared status.
  datastore& get_datastore() { return datastore_; }
  // Managers of later steps join here (service-links.h).
  service_links links;

  // Standard output's device: the null device (1, 3), the console (5, 1).
  static bool is_null_device(unsigned long long device);
  static bool is_console_device(unsigned long long device);

 private:
  // Unit tests drive the service's state without the console loop.
  friend class service_test_access;

  // The main thread's loop after start-up; never returns.
  [[noreturn]] void console_loop(std::ostream& console, unsigned long long stdout_device);

  // The monitor thread's own counters.
  struct tick_state {
    unsigned long tick = 0;
    bool periodic_done = false;
    unsigned long last_periodic = 0;  // uptime of the last periodic pass
    unsigned long last_status_log = 0;
    int temperature_passes = 0;
  };
  // The monitor thread's steps (service-monitor.cpp).
  void running_tick(tick_state& t);
  void alarm_handlers();
  void high_priority_checks();
  void interface_events();
  void setup_lan_bridge();
  // The reset button, read every tick: a press starts its responder.
  void reset_switch_read();
  // True when the normal ticks resume (cancelled with time left).
  bool power_chip_emulation(int remaining);
  // A wait of the monitor thread; false when the service is going.
  bool pause(unsigned long us);
  void set_leds(int status, int signal);
  void set_status_led(int mode);
  // The guest's built-in password made unusable on a never-saved store.
  void purge_guest_password();

  bool board_selected_ = false;
  arena arena_;
  // The optional managers the arena points to, kept for the process's life.
  std::unique_ptr<gpio::service> gpio_;
  std::unique_ptr<power::control> power_;
  std::unique_ptr<vpn::manager> ssl_vpn_;
  std::unique_ptr<ipsec::Manager> ipsec_;
  std::unique_ptr<pptp_l2tp::manager> pptp_l2tp_;
  // The product MIB's notifications, which the links point to.
  std::unique_ptr<snmp::ProductTraps> snmp_traps_;
  std::unique_ptr<wls_3g::manager> wls_;
  // The first command runner: the flash copy, imports, the factory reset.
  process first_runner_;
  // The command shell over the network, port 23.
  zlb::tcpip::telnet_server telnet_;
  // The network commands under "/net", over the daemon's store; no start-up
  // network settings are attached, so they only show.
  zlb::tcpip::config net_commands_;
  const std::string web_root_;
  // The web pages over the web root; started with the managers.
  web::service web_;
  // The maintenance commands.
  craft::service craft_;

  // The request block, guarded by request_mutex_.
  bool write_request_ = false;
  bool reboot_lockout_ = false;
  bool firewall_reload_ = false;
  std::vector<std::string> bridge_list_;
  bool interface_apply_ = false;
  bool bridge_changed_ = false;

  // The second command runner: the power-on checks, the LAN bridge, start-up.
  process second_runner_;

  // The temperature sensor's I2C address, 0 until post finds one.
  unsigned temperature_sensor_ = 0;
  // The last temperature written to the debug log (millidegrees).
  int last_logged_temperature_ = -99999;
  datastore datastore_{arena_.store};

  std::atomic<int> state_{constructed};
  std::atomic<bool> monitor_started_{false};
  // Seconds of power-chip emulation still to run; 0: none.
  std::atomic<int> power_chip_countdown_{0};
  zlb::os::thread<service> monitor_thread_;
  watchdog::thread_watch monitor_watch_{"MON", monitor_thread_};
  // Held across every save; held for the request block.
  zlb::os::mutex write_mutex_{false};
  zlb::os::mutex request_mutex_{false};
  // The reset button's last state as the monitor thread read it: false =
  // released. Written only by that thread.
  std::atomic<bool> reset_button_pressed_{false};
  // The monitor thread's LEDs: the product's.
  std::unique_ptr<product_leds> product_leds_;

  // The login notification handed to the password check.
  zlb::acl::notification_callback auth_callback_;
  // Wakes the monitor thread's waits, so that the destructor need not wait
  // a whole tick.
  zlb::os::event::logged_condition monitor_wake_;
  std::atomic<bool> stopping_{false};
};

}  // namespace zt::qnv
