// The SSL VPN: openvpn as a client (or listening end) of the unit, with its
// configuration file and password file, the layer-2 device tap0 and its LAN
// bridge, and the thread "vpn " that keeps the program running and asks its
// management interface for the connection state.
//
// Supervision, one inner pass about every 10 s while the manager is started:
// a disabled VPN stops the program (state 0); a restart request or a change
// of the Loopback address to bind to stops it (state 10); an absent program
// is started from freshly written files (state 1), or not at all when the
// settings do not check (state 2); a running one is asked "state" (and, as a
// listening end, "status 2" every other pass) and restarted when it has not
// connected within 900 s.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "monitor/network/firewall-service-access.h"
#include "monitor/process.h"
#include "monitor/vpn/ssl-vpn-data.h"
#include "monitor/watchdog.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::vpn {

// The connection to openvpn's management interface, replaceable in tests.
class management_link {
 public:
  virtual ~management_link() = default;
  // Connects to 127.0.0.1 at the port, with a 5-s receive time-out; false
  // when not connected.
  virtual bool open(unsigned short port) = 0;
  virtual bool is_open() const = 0;
  virtual bool send(const std::string& text) = 0;
  // The count read; 0 when the peer closed; READ_TIMEOUT when the receive
  // time-out passed; READ_ERROR otherwise.
  static constexpr int READ_TIMEOUT = -1;
  static constexpr int READ_ERROR = -2;
  virtual int read(char* buf, int len) = 0;
  virtual void close() = 0;
};

// Over the socket library's TCP socket "vpnm".
std::unique_ptr<management_link> make_socket_link();

class manager {
 public:
  static constexpr const char* CONFIG_FILE = "/tmp/config/vpn-conf";
  static constexpr const char* PASSWORD_FILE = "/tmp/ov-pass.txt";
  static constexpr const char* PROGRAM = "/bin/openvpn";
  static constexpr unsigned short MANAGEMENT_PORT = 4927;
  static constexpr unsigned long CONNECT_LIMIT_S = 900;
  static constexpr unsigned long PAUSE_US = 10000000;
  static constexpr unsigned long IDLE_US = 5000000;
  static constexpr int RECEIVE_SIZE = 128;
  static constexpr int READS_PER_REPLY = 10;

  // Registers interface 3 and the firewall opening, and starts the thread
  // (tests may leave it out and drive the passes themselves).
  explicit manager(arena& a, bool run_thread = true);
  virtual ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // Lifecycle.
  void update();
  void finalise();
  void start();
  bool started() const { return started_.load(); }

  // Checks the settings and writes the configuration and password files;
  // false (and no file) when the check fails or a text is not safe.
  bool build_config_file(zlb::tcpip::address const& local);

  // Service controls (0 stop, 1 start, 2 restart) for "SSL" or "ALL".
  void control(int command, char const* target);
  unsigned errored();
  void status_logging(std::ostream& out);
  void status_as_string(std::string& text, bool multi_line);

  // An OpenVPN client configuration into the settings and a new store.
  bool ImportOpenVPNConfiguration(std::string const& config_file, std::string const& auth_file,
                                  std::string const& common_name);

  // The thread body.
  void manager_loop();

  // One inner pass of the supervision; true when the caller pauses next.
  bool inner_pass();
  // The management exchange of one pass; true when the reply ended by the
  // receive time-out.
  bool management_query();
  // One line of the reply to "state".
  void state_line(const std::string& line);

  data& settings() { return data_; }
  zlb::os::mutex& get_lock() { return mutex_; }
  firewall::service_access& access() { return access_; }

  // Tests: the management connection and its port.
  void set_link(std::unique_ptr<management_link> link) { link_ = std::move(link); }
  void set_management_port(unsigned short port) { port_ = port; }
  int query_phase() const { return phase_; }

 private:
  void tap0_handling(bool starting);
  void stop_program();
  std::string interface_address(zlb::tcpip::address* netmask = nullptr);
  void pause(unsigned long us);

  arena& arena_;
  firewall::service_access access_;
  zlb::os::thread<manager> thread_;
  watchdog::thread_watch watch_{"OpenVPN", thread_};
  process runner_;
  std::atomic<bool> started_{false};
  bool tap0_created_ = false;
  char receive_[RECEIVE_SIZE] = {};
  zlb::os::mutex mutex_;
  data data_;

  // The supervision thread's own.
  std::unique_ptr<management_link> link_;
  unsigned short port_ = MANAGEMENT_PORT;
  std::string received_;
  zlb::tcpip::address bind_address_;
  int phase_ = 0;
  unsigned long connect_timer_ = 0;
  std::atomic<bool> stopping_{false};
  zlb::os::event::logged_condition wake_;
};

}  // namespace zt::qnv::vpn
