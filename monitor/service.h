// The daemon's central object: builds the arena of managers and the services
// around it, sets up the built-in accounts, runs the power-on checks, starts
// every manager and then keeps the main thread as the console loop.
//
// States: 0 after construction (the monitor thread idles), 1 from the start
// of post, 2 once start has started every manager (the monitor thread's full
// tick). The main thread alone feeds the hardware watchdog once start runs.
#pragma once

#include "monitor/arena.h"
#include "monitor/process.h"
#include "monitor/watchdog.h"
#include "zlb/tcpip/telnet-server.h"
#include "zlb/acl/check-password.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"

#include <atomic>
#include <ostream>
#include <string>

namespace zt::qnv {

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

  // The configuration passes over the store.
  void read_config();
  // The power-on checks; the result of the serial-port check.
  bool post();
  // Starts every manager, then runs the console loop on the main thread;
  // returns only when an exception leaves it.
  void start(std::ostream& console);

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

  arena& get_arena() { return arena_; }
  int state() const { return state_.load(); }
  bool monitor_started() const { return monitor_started_.load(); }
  bool board_selected() const { return board_selected_; }
  // The POST result: 1 passed, 0 failed (0 until post has run).
  int post_result() const { return post_result_.load(); }
  const std::string& web_root() const { return web_root_; }
  // The temperature sensor's I2C address post found; 0: none.
  unsigned temperature_sensor() const { return sensor_present_ ? temperature_sensor_ : 0; }

  // Standard output's device: the null device (1, 3), the console (5, 1).
  static bool is_null_device(unsigned long long device);
  static bool is_console_device(unsigned long long device);

 private:
  // The main thread's loop after start-up; never returns.
  [[noreturn]] void console_loop(std::ostream& console, unsigned long long stdout_device);

  bool board_selected_ = false;
  arena arena_;
  // The first command runner: the flash copy, imports, the factory reset.
  process first_runner_;
  // The command shell over the network, port 23.
  zlb::tcpip::telnet_server telnet_;
  const std::string web_root_;
  // The second command runner: the power-on checks, the LAN bridge, start-up.
  process second_runner_;

  // The temperature sensor's I2C address, 0 until post finds one.
  unsigned temperature_sensor_ = 0;
  bool sensor_present_ = false;
  // The last temperature written to the debug log (millidegrees).
  int last_logged_temperature_ = -99999;
  unsigned vpn_programs_ = ssl_vpn;
  std::atomic<int> post_result_{0};

  std::atomic<int> state_{constructed};
  std::atomic<bool> monitor_started_{false};
  // Seconds of power-chip emulation still to run; 0: none.
  std::atomic<int> power_chip_countdown_{0};
  zlb::os::thread<service> monitor_thread_;
  watchdog::thread_watch monitor_watch_{"MON", monitor_thread_};
  // Held across every save; held for the request block.
  zlb::os::mutex write_mutex_{false};
  zlb::os::mutex request_mutex_{false};
  // The reset button's last state: false = released.
  bool reset_button_pressed_ = false;

  // The login notification handed to the password check.
  zlb::acl::notification_callback auth_callback_;
  // Wakes the monitor thread's waits, so that the destructor need not wait
  // a whole tick.
  zlb::os::event::logged_condition monitor_wake_;
  std::atomic<bool> stopping_{false};
};

}  // namespace zt::qnv
