// PPP over one serial port: pppd as a PPP server on the port's own device,
// dial-out through the port's diald, or pppd on a pseudo-terminal behind the
// modem emulator when a caller dials "*99#" (called emulated below). The
// endpoint is the port's network handler 101 and a client of the serial
// server's loop; it registers the port's PPP interface and secret, writes
// pppd's options file and chat script, supervises pppd and reports the link.
//
// States, driven only by the loop timer: idle 0 --start--> restart pending 6
// --10 ms--> launched 1 (pppd started) --5 s, pppd runs--> running 2 --link
// up--> link up 3. pppd gone in 1, 2 or 3, a stop, or a pty error -->
// terminating 4: SIGTERM, then up to ten 1 s checks and SIGKILL --> restart
// pending 6, started again 10 ms (emulated) or 10 s later while requested.
//
// Everything but construction, the configuration passes and getBytes runs
// in the loop thread "core".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "monitor/network/diald-manager.h"
#include "monitor/network/ppp-secrets.h"
#include "monitor/process.h"
#include "zlb/async/client.h"
#include "zlb/configs/element.h"
#include "zlb/serial/handlers.h"
#include "zlb/tcpip/address.h"

namespace zlb::serial {
class controller;
}

namespace zt::qnv {
class arena;
namespace interface {
class data;
}
}  // namespace zt::qnv

namespace zt::qnv::serial::ppp {

// The port's PPP settings; the web pages change the fields directly.
struct data {
  // The defaults of the port: 10.100.(port+101).1 and .2.
  explicit data(int port);
  void reset(int port);

  zlb::tcpip::address local;
  bool specify_local = false;
  zlb::tcpip::address remote;
  bool specify_remote = false;
  bool proxy_arp = false;
  int auth_mode = 0;  // 0 none, 1 PAP, other CHAP
  bool auth_client = false;
  int dcc_mode = 0;  // 0 none, 1 the unit answers, other the unit is the client
  int ppp_mode = 0;  // 1 a modem on the port
  std::string username;
  std::string password;
  bool debug = false;
};

// The two records' texts. Reading applies the keys found onto d: a key it
// does not know, a number that is not one and an address that is not dotted
// leave the field as it was.
void read_params(char const* text, data& d);
void read_userpass(char const* text, data& d);
std::string params_text(data const& d);
std::string userpass_text(data const& d);

// A user name as one word of pppd's options: as it is when it needs no
// quoting, else in double quotes with '"' and '\' escaped. Empty when it
// holds a control character (it cannot be written at all).
std::string pppd_word(std::string const& text);
// No control character (newline included).
bool printable(std::string const& text);

class endpoint : public zlb::serial::network_handler, public zlb::async::client {
 public:
  enum states : int { idle = 0, launched = 1, running = 2, link_up = 3, terminating = 4, restart_pending = 6 };

  static constexpr int network_handler_number = 101;
  static constexpr unsigned transmit_size = 8192;
  static constexpr int read_size = 2048;
  static constexpr int launch_check_ms = 5000;
  static constexpr int running_check_ms = 1000;
  static constexpr int link_check_ms = 3000;
  static constexpr int terminate_step_ms = 1000;
  static constexpr int terminate_checks = 10;
  static constexpr int restart_emulated_ms = 10;
  static constexpr int restart_ms = 10000;
  static constexpr int dial_out_ms = 1000;
  static constexpr int first_start_ms = 10;
  // The speed for a pty, and for a port whose speed is not in the table.
  static constexpr unsigned long fallback_speed = 19200;

  endpoint(arena& a, zlb::serial::controller& c, int port);
  ~endpoint() override;

  // Network handler.
  void ReadConfigurationElements() override;
  void finalise() override;
  void start() override;
  void stop() override;
  bool get_use_loopback() const override { return false; }
  void net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(zlb::serial::message& m) override;
  bool connect(zlb::serial::controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
               unsigned long& connect_timeout, unsigned long& reconnect_delay) override;
  bool listen(zlb::serial::controller const& c, zlb::tcpip::address& local) override;
  bool accept(zlb::tcpip::address& peer) override;

  // Loop client.
  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

  // The PPP interface's counters while a PPP function is in force, else the
  // serial stub's.
  std::uint64_t getBytes(bool transmit);
  // Not the PPP server and not dial-out: the "*99#" case.
  bool modem_emulated() const;

  int state() const { return state_.load(); }
  int countdown() const { return countdown_.load(); }
  bool ppp_requested() const { return requested_.load(); }
  // The timer period last set (0: off).
  int timer_ms() const { return timer_ms_.load(); }
  unsigned transmit_fill() const { return fill_.load(); }
  int port() const { return port_; }
  // The pppd command line as the unit has it, and as it is run here (the
  // program under the unit root).
  char const* pppd_line() const { return line_; }
  std::string const& pppd_command() const { return command_; }
  interface::data* get_interface() const { return iface_; }
  diald::manager& get_dialer() { return dialer_; }
  zt::qnv::ppp::password_entry const& get_secret() const { return secret_; }

  data settings;

 private:
  void terminate_ppp();
  void initiate_ppp();
  void start_dial_out();
  void update_net_state();
  void signal_failure();
  // The secret for the settings; false (nothing changed) for names that
  // cannot be written.
  bool set_secret(bool reversed_when_chap);
  bool pppd_runs() const;
  void arm(int ms);
  void close_pty();
  // What the terminal takes of the held bytes now; the rest (or an error)
  // waits for the writable event.
  void pass_on();
  void report(char const* what) const;
  bool write_chat_script();
  int function_in_force() const;

  arena& arena_;
  zlb::serial::controller& controller_;
  const int port_;
  zlb::buffers::pool* pool_;
  diald::manager dialer_;
  char line_[64];
  std::string command_;
  int master_ = -1;
  int slave_ = -1;
  unsigned char transmit_[transmit_size];
  std::atomic<unsigned> fill_{0};
  // pppd has spoken on the terminal: it reads it, so bytes from the line go
  // to it at once. Until then they are held.
  bool reader_seen_ = false;
  process runner_;
  interface::data* iface_ = nullptr;
  zt::qnv::ppp::password_entry secret_;
  std::atomic<bool> requested_{false};
  std::atomic<int> countdown_{0};
  std::atomic<int> state_{idle};
  std::atomic<int> timer_ms_{0};
  zlb::configs::element params_;
  zlb::configs::element userpass_;
};

}  // namespace zt::qnv::serial::ppp
