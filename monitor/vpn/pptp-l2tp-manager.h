// The PPTP and L2TP client tunnels: three tunnels to remote servers, each
// run by the outside pptp (one process per tunnel) or by the one l2tpd that
// carries every L2TP tunnel, with pppd behind them on the devices ppp20 to
// ppp22.
//
// The monitor thread calls check about every pass: three of four calls only
// follow the links' state; the fourth, or the first after a settings change,
// also stops the tunnels asked to restart and (re)starts the programs from
// freshly written option files. The pages change the settings on the web
// thread while holding lock(); the passes work on a copy taken under it.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "monitor/network/ppp-secrets.h"
#include "monitor/process.h"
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

namespace zt::qnv::pptp_l2tp {

enum tunnel_type : int { PPTP = 0, L2TP = 1 };

// The MTUs pppd accepts (its MINMRU, MAXMRU).
inline constexpr zlb::configs::field_range PPP_MTUS{128, 16384};

// What the pages and the store set of a tunnel.
struct tunnel_settings {
  bool valid = false;
  bool enabled = false;
  int type = PPTP;
  std::string label;
  std::string host;
  std::string domain;
  std::string user;
  std::string password;
  bool windows_server = false;
  int mtu = 1400;
};

class tunnel_config : public tunnel_settings {
 public:
  static constexpr int DEFAULT_MTU = 1400;

  tunnel_config(zlb::configs::agent& store, int index);
  tunnel_config(const tunnel_config&) = delete;
  tunnel_config& operator=(const tunnel_config&) = delete;

  // Clears valid; 1 no label, 2 a label that is not a letter followed by
  // letters, digits, '_', '-' and '.', 3 no host (or one pppd or the shell
  // would read as more than a name), 4 no user (or an unsafe user or
  // domain), 5 no password (or one with a control character); 0 and valid
  // set otherwise.
  int validate();
  // Reads the three elements again (unsaved changes are dropped).
  void update();
  void finalise();

  // The settings as they stand, for a pass to work on.
  tunnel_settings settings() const { return *this; }

  const int index;
  // Run time: the passes and the pages' "restart" write them.
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> up{false};
  std::atomic<unsigned long> up_since{0};

 private:
  zlb::configs::element other_;
  zlb::configs::element host_domain_;
  zlb::configs::element user_password_;
};

// A host, user or domain that cannot change the words of a pppd option
// line, a secrets line or a command line: not empty, no blank, quote,
// backslash, '#' or control character.
bool safe_name(const std::string& text);
// A password the secrets file can carry: no control character.
bool safe_password(const std::string& text);

class manager {
 public:
  static constexpr int TUNNELS = 3;
  static constexpr int FIRST_UNIT = 20;
  static constexpr int LIGHT_CHECKS = 3;
  static constexpr unsigned long RESTART_PAUSE_US = 3000000;
  static constexpr const char* PPTP_PROGRAM = "/bin/pptp";
  static constexpr const char* L2TPD_PROGRAM = "/bin/l2tpd";
  static constexpr const char* L2TPD_CONFIG = "/tmp/config/l2tpd.conf";
  static constexpr const char* IP_UP_SCRIPT = "/tmp/pptp-up";
  static constexpr const char* IFEV_BASE = "/tmp/ifev";

  // Registers the three interfaces and password entries.
  explicit manager(arena& a);
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  void start() {}
  void update();
  void finalise();
  void check();
  // 1 start, 2 restart, 0 stop, for the tunnel labelled name or "ALL".
  void control(int command, char const* name);
  int errored();
  void status_logging(std::ostream& out);
  void status_as_string(std::string& out, bool multiline);

  bool use_loopback() const { return use_loopback_.load(); }
  void set_use_loopback(bool on) { use_loopback_.store(on); }
  tunnel_config& tunnel(int n) { return *tunnels_[n]; }
  // Held by whoever changes or reads the tunnels' settings off the monitor
  // thread.
  zlb::os::mutex& lock() { return lock_; }
  // The next check is a full one.
  void request_full_check() { full_check_requested_.store(true); }

  // The files as they are written, for the passes and the tests.
  static std::string option_file_name(int n, int type);
  static std::string option_file_text(int n, const tunnel_settings& t);
  static std::string ip_up_script_text();
  static std::string l2tpd_conf_text(const zlb::tcpip::address& bind, const tunnel_settings (&t)[TUNNELS]);
  // The secrets client: the user, or domain, two backslashes and user.
  static std::string client_name(const tunnel_settings& t);

 private:
  void refresh_records();
  void full_check();
  void stop_restarted(const bool (&restart)[TUNNELS]);
  void pptp_pass(const tunnel_settings (&t)[TUNNELS], const bool (&restart)[TUNNELS]);
  void l2tp_pass(const tunnel_settings (&t)[TUNNELS], const bool (&restart)[TUNNELS]);
  void up_states(const tunnel_settings (&t)[TUNNELS]);
  // Writes the option file, the ip-up script and the secrets; false (and
  // nothing written) when a text is not safe to write.
  bool write_tunnel_files(int n, const tunnel_settings& t);
  void start_program(const std::string& line);
  void snapshot(tunnel_settings (&t)[TUNNELS]);

  arena& arena_;
  interface::data* records_[TUNNELS] = {};
  ppp::password_entry passwords_[TUNNELS];
  bool pptp_started_[TUNNELS] = {};
  bool l2tp_configured_[TUNNELS] = {};
  bool l2tpd_started_ = false;
  process runner_;
  std::atomic<bool> full_check_requested_{false};
  int check_counter_ = 0;
  std::unique_ptr<tunnel_config> tunnels_[TUNNELS];
  std::atomic<bool> use_loopback_{false};
  zlb::tcpip::address bind_address_;
  zlb::configs::element common_;
  zlb::os::mutex lock_;
};

}  // namespace zt::qnv::pptp_l2tp
