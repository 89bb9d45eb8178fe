// The PPTP/L2TP manager: the tunnels' records, the files pptp, l2tpd and
// pppd read, and the check passes that start and stop the programs.
#include "monitor/vpn/pptp-l2tp-manager.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/network/command-runner.h"
#include "monitor/network/interface-manager.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/os/time.h"

namespace zt::qnv::pptp_l2tp {


namespace {

std::string key(const char* base, int n) { return base + std::to_string(n); }

std::string pid_file(const char* format, int n) {
  // The number is the only part that varies in a name, so 64 bytes hold either of the two short
  // formats used below.
  char name[64];
  std::snprintf(name, sizeof name, format, n);
  return name;
}
std::string pptp_pid_file(int n) { return pid_file("/var/run/pptp.%d.pid", n); }
// The unit is offset by FIRST_UNIT, as in the device name and the "unit" option, so this is the
// pid file pppd keeps for tunnel n. All three must change together.
std::string ppp_pid_file(int n) { return pid_file("/var/run/ppp%d.pid", manager::FIRST_UNIT + n); }

bool label_ok(const std::string& label) {
  // The first character must be a letter, the rest may also be digits, '_', '-' or '.': "office-2"
  // passes, "2office" and "my office" do not. The cast keeps bytes above 0x7f from reaching
  // isalpha() as negative values, which is undefined.
  if (label.empty() || !std::isalpha(static_cast<unsigned char>(label[0]))) return false;
  for (unsigned char c : label)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

bool active(const tunnel_settings& t) { return t.valid && t.enabled; }

// A tunnel's three records: its settings, its server and its login.
zlb::configs::field_table other_fields(tunnel_settings& t) {
  using namespace zlb::configs;
  return {flag('v', t.valid),  flag('e', t.enabled),         text('l', t.label),
          number('t', t.type), number('m', t.mtu, PPP_MTUS), flag('w', t.windows_server)};
}

zlb::configs::field_table host_domain_fields(tunnel_settings& t) {
  using namespace zlb::configs;
  return {text('h', t.host), text('d', t.domain)};
}

// The password runs to the end of the record: it may hold ';'.
constexpr char LAST_KEY = 'p';

zlb::configs::field_table user_password_fields(tunnel_settings& t) {
  using namespace zlb::configs;
  // The password must stay last in this table: update() reads with LAST_KEY, so a field placed
  // after it would be read back as part of the password.
  return {text('u', t.user), text(LAST_KEY, t.password)};
}

// The record common to the tunnels.
zlb::configs::field_table common_fields(bool& loopback) { return {zlb::configs::flag('l', loopback)}; }

}  // namespace

// Host, user and domain go unquoted into the option files, where a blank would end the word and
// quotes, '\\' or '#' have a meaning of their own. Empty text is refused too, so callers test the
// optional domain for emptiness first. Bytes from 0x80 up pass, because the loop variable is
// unsigned.
bool safe_name(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
  return true;
}

bool safe_password(const std::string& text) { return !has_control_characters(text); }

tunnel_config::tunnel_config(zlb::configs::agent& store, int n)
    : index(n),
      other_(store, key("pptp-conf-other-", n), ""),
      host_domain_(store, key("pptp-conf-host-dom-", n), ""),
      user_password_(store, key("pptp-conf-user-pass-", n), "") {}

// Returns 0 and sets valid, or the number of the first check that failed: 1 no label, 2 malformed
// label, 3 host, 4 user or domain, 5 password. The flag is cleared first, so a failure always
// leaves the tunnel invalid. Nothing is stored until finalise().
int tunnel_config::validate() {
  valid = false;
  if (label.empty()) return 1;
  if (!label_ok(label)) return 2;
  if (!safe_name(host)) return 3;
  if (!safe_name(user) || (!domain.empty() && !safe_name(domain))) return 4;
  if (password.empty() || !safe_password(password)) return 5;
  valid = true;
  return 0;
}

void tunnel_config::update() {
  // Reading starts from a default object, so nothing of the previous settings carries over into
  // the new ones.
  tunnel_settings fresh;
  zlb::configs::read_fields(other_, other_fields(fresh));
  zlb::configs::read_fields(host_domain_, host_domain_fields(fresh));
  zlb::configs::read_fields(user_password_, user_password_fields(fresh), LAST_KEY);
  // Assigns only the settings part: the index, the up state and a pending restart request survive
  // a reload.
  static_cast<tunnel_settings&>(*this) = fresh;
}

void tunnel_config::finalise() {
  zlb::configs::write_fields(host_domain_, host_domain_fields(*this));
  zlb::configs::write_fields(user_password_, user_password_fields(*this));
  zlb::configs::write_fields(other_, other_fields(*this));
}

manager::manager(arena& a) : arena_(a), common_(a.store, "pptp-conf-common", "") {
  for (int n = 0; n < TUNNELS; ++n) {
    tunnels_[n] = std::make_unique<tunnel_config>(a.store, n);
    // The device name follows from the tunnel number and must agree with the "unit" line in
    // option_file_text(), or the record would watch another interface.
    const std::string device = "ppp" + std::to_string(FIRST_UNIT + n);
    records_[n] = a.interfaces.register_interface(interface::IFACE_PPTP + n, "XXX", device.c_str(),
                                                  interface::CLASS_VPN, false);
    a.ppp_passwords.register_entry(&passwords_[n]);
  }
}

manager::~manager() {
  // The handler was given pointers to entries inside this object, so they have to be taken back
  // before the members are destroyed.
  for (auto& p : passwords_) ppp::password_handler::deregister_entry(&p);
}

// Called with lock_ held; the interface lock is taken inside it, and that order must be kept
// wherever both are needed. An empty label leaves the record's earlier one in place, while active
// still follows valid.
void manager::refresh_records() {
  zlb::os::mutex_guard g(arena_.interfaces.get_lock());
  for (int n = 0; n < TUNNELS; ++n) {
    if (records_[n] == nullptr) continue;
    if (!tunnels_[n]->label.empty()) records_[n]->label = tunnels_[n]->label;
    records_[n]->active = tunnels_[n]->valid;
  }
}

void manager::update() {
  {
    zlb::os::mutex_guard g(lock_);
    bool loopback = false;
    zlb::configs::read_fields(common_, common_fields(loopback));
    use_loopback_.store(loopback);
    for (auto& t : tunnels_) t->update();
    refresh_records();
  }
  request_full_check();
}

void manager::finalise() {
  {
    zlb::os::mutex_guard g(lock_);
    // The field table refers to a plain bool, so the atomic is copied to a local first.
    bool loopback = use_loopback_.load();
    zlb::configs::write_fields(common_, common_fields(loopback));
    for (auto& t : tunnels_) t->finalise();
    refresh_records();
  }
  request_full_check();
}

void manager::snapshot(tunnel_settings (&t)[TUNNELS]) {
  zlb::os::mutex_guard g(lock_);
  for (int n = 0; n < TUNNELS; ++n) t[n] = tunnels_[n]->settings();
}

void manager::check() {
  // A requested full check runs at once, and the || of the two tests' negations never matters:
  // without a request the counter allows LIGHT_CHECKS light passes, which only refresh the up
  // states, and the next call is a full one. The exchange consumes the request, so one made during
  // the pass leads to another.
  if (!full_check_requested_.exchange(false) && ++check_counter_ <= LIGHT_CHECKS) {
    tunnel_settings t[TUNNELS];
    snapshot(t);
    up_states(t);
    return;
  }
  check_counter_ = 0;
  full_check();
}

// Works on copies taken under lock_, then lets go of it, so stopping programs and the restart
// pause do not hold up callers that change settings or ask for status.
void manager::full_check() {
  tunnel_settings t[TUNNELS];
  bool restart[TUNNELS];
  {
    zlb::os::mutex_guard g(lock_);
    for (int n = 0; n < TUNNELS; ++n) {
      t[n] = tunnels_[n]->settings();
      // Taking and clearing the flag in one step means a control() call arriving later is kept for
      // the next full check.
      restart[n] = tunnels_[n]->restart_requested.exchange(false);
    }
  }
  // Stops come first, so both passes look at the processes as they are afterwards and start again
  // what is still wanted.
  stop_restarted(restart);
  pptp_pass(t, restart);
  l2tp_pass(t, restart);
  up_states(t);
}

void manager::stop_restarted(const bool (&restart)[TUNNELS]) {
  for (int n = 0; n < TUNNELS; ++n) {
    if (!restart[n]) continue;
    if (pptp_started_[n]) {
      kill_process_by_pid_file(pptp_pid_file(n).c_str(), true);
      pptp_started_[n] = false;
    }
    if (l2tp_configured_[n]) {
      // One l2tpd carries all L2TP tunnels, so restarting one interrupts the others; l2tp_pass()
      // then starts it anew for those still wanted.
      kill_process(L2TPD_PROGRAM, true);
      l2tp_configured_[n] = false;
    }
    kill_process_by_pid_file(ppp_pid_file(n).c_str(), false);
  }
}

void manager::start_program(const std::string& line) {
  // An empty host line means there is nothing to run, and the start is skipped.
  const std::string host = command_runner::host_line(line);
  if (!host.empty()) runner_.start(host.c_str(), 0, false);
}

void manager::pptp_pass(const tunnel_settings (&t)[TUNNELS], const bool (&restart)[TUNNELS]) {
  for (int n = 0; n < TUNNELS; ++n) {
    if (t[n].type != PPTP || !active(t[n])) {
      // Deleted, disabled or made an L2TP tunnel: the pptp this manager
      // started for it, and its pppd, stop now rather than at a restart.
      if (pptp_started_[n]) {
        kill_process_by_pid_file(pptp_pid_file(n).c_str(), true);
        kill_process_by_pid_file(ppp_pid_file(n).c_str(), false);
        pptp_started_[n] = false;
        tunnels_[n]->up.store(false);
      }
      continue;
    }
    // A pptp that is already running is left alone unless a restart was asked for; one that has
    // died is started again here.
    if (!restart[n] && check_process_by_pid_file(pptp_pid_file(n).c_str()) != 0) continue;
    // The files come before any stop or start: pptp is told to read the option file, and refused
    // settings leave the tunnel as it is.
    if (!write_tunnel_files(n, t[n])) continue;
    kill_process_by_pid_file(ppp_pid_file(n).c_str(), false);
    zlb::os::delay(RESTART_PAUSE_US);
    tunnels_[n]->up.store(false);
    // The line is run by a shell, hence the escaped host; the trailing '&' keeps pptp from
    // blocking the caller.
    start_program(std::string(PPTP_PROGRAM) + " " + EscapeShellCharacters(t[n].host) + " file " +
                  option_file_name(n, PPTP) + " &");
    pptp_started_[n] = true;
  }
}

void manager::l2tp_pass(const tunnel_settings (&t)[TUNNELS], const bool (&restart)[TUNNELS]) {
  const bool running = check_process(L2TPD_PROGRAM) != 0;
  bool wanted = false;
  bool restarting = false;
  // A tunnel l2tpd still carries that is no longer a valid, enabled L2TP
  // tunnel: l2tpd is given its new file, and the tunnel's pppd stops.
  bool gone[TUNNELS] = {};
  bool any_gone = false;
  for (int n = 0; n < TUNNELS; ++n) {
    // Example: tunnel 1 was configured in l2tpd and is now disabled, so gone[1] is set and l2tpd
    // is restarted even if tunnel 0 is unchanged.
    gone[n] = l2tp_configured_[n] && !(t[n].type == L2TP && active(t[n]));
    any_gone = any_gone || gone[n];
    if (t[n].type != L2TP) continue;
    if (active(t[n])) wanted = true;
    if (restart[n]) restarting = true;
  }
  auto stop_gone = [&] {
    for (int n = 0; n < TUNNELS; ++n) {
      if (!gone[n]) continue;
      kill_process_by_pid_file(ppp_pid_file(n).c_str(), false);
      l2tp_configured_[n] = false;
      tunnels_[n]->up.store(false);
    }
  };
  if (!wanted) {
    // With no L2TP tunnel wanted, l2tpd is stopped only if this manager started it.
    if (l2tpd_started_) {
      kill_process(L2TPD_PROGRAM, true);
      l2tpd_started_ = false;
    }
    stop_gone();
    return;
  }
  const bool changed = interface::LoopbackIpCheck(arena_, "PPTP: ", running, use_loopback_.load(), bind_address_);
  // A running l2tpd is left in peace only if the loopback check reports no change, no L2TP tunnel
  // asked for a restart and none has dropped out.
  if (!changed && running && !restarting && !any_gone) return;

  // l2tpd goes before the pppd processes, since its file tells it to redial and it could bring a
  // stopped tunnel back.
  kill_process(L2TPD_PROGRAM, true);
  stop_gone();
  write_private_file(L2TPD_CONFIG, l2tpd_conf_text(bind_address_, t));
  for (int n = 0; n < TUNNELS; ++n) {
    if (t[n].type != L2TP || !active(t[n])) continue;
    kill_process_by_pid_file(ppp_pid_file(n).c_str(), false);
    tunnels_[n]->up.store(false);
    if (write_tunnel_files(n, t[n])) l2tp_configured_[n] = true;
  }
  if (check_process(L2TPD_PROGRAM) == 0) {
    start_program(std::string(L2TPD_PROGRAM) + " -c " + L2TPD_CONFIG + " -D &");
    l2tpd_started_ = true;
  }
}

void manager::up_states(const tunnel_settings (&t)[TUNNELS]) {
  // Turns the link state of each active tunnel into its up flag. Inactive tunnels are skipped; the
  // passes clear their flag when they stop them.
  for (int n = 0; n < TUNNELS; ++n) {
    if (!active(t[n]) || records_[n] == nullptr) continue;
    tunnel_config& c = *tunnels_[n];
    const bool link = records_[n]->link_up.load() != 0;
    if (link && !c.up.load()) {
      // Runs only on the change from down to up, so a link that stays up does not renew DNS or
      // restart its uptime. The start time is stored before the flag, so a reader that sees the
      // tunnel up finds the time of this connection.
      ppp::update_dns(records_[n]);
      arena_.interfaces.dns_event();
      c.up_since.store(zlb::os::uptime());
      c.up.store(true);
    } else if (!link) {
      c.up.store(false);
    }
  }
}

bool manager::write_tunnel_files(int n, const tunnel_settings& t) {
  // The checks of validate() are repeated because update() takes the valid flag from the stored
  // record without running them.
  if (!safe_name(t.host) || !safe_name(t.user) || (!t.domain.empty() && !safe_name(t.domain)) ||
      !safe_password(t.password)) {
    std::cout << "PPTP: " << t.label << ": settings cannot be written safely, tunnel not started" << std::endl;
    return false;
  }
  write_private_file(option_file_name(n, t.type), option_file_text(n, t));
  // A script pppd runs: the owner's only, never world-writable.
  if (write_private_file(IP_UP_SCRIPT, ip_up_script_text()))
    ::chmod(zt::platform::unit_path(IP_UP_SCRIPT).c_str(), 0700);
  ppp::password_entry& e = passwords_[n];
  {
    zlb::os::mutex_guard g(arena_.ppp_passwords.lock);
    e.in_use = true;
    e.flags = ppp::password_entry::CHAP | ppp::password_entry::PAP;
    // Client and server must equal the "name" and "remotename" lines of the option file, because
    // pppd looks up the secret by that pair. The entry is filled before the files are rebuilt, so
    // they hold this login.
    e.client = client_name(t);
    e.server = t.host;
    e.secret = t.password;
  }
  arena_.ppp_passwords.rebuild_files();
  return true;
}

std::string manager::option_file_name(int n, int type) {
  return (type == L2TP ? "/tmp/config/l2tp." : "/tmp/config/pptp.") + std::to_string(n);
}

std::string manager::client_name(const tunnel_settings& t) {
  // Puts two backslashes in the text, as pppd reads "\\\\" in its files as one: domain CORP and
  // user ann arrive as CORP, a single backslash, ann. Neither part can bring its own, since
  // safe_name() refuses them.
  return t.domain.empty() ? t.user : t.domain + "\\\\" + t.user;
}

std::string manager::option_file_text(int n, const tunnel_settings& t) {
  std::ostringstream out;
  out << "unit " << FIRST_UNIT + n << '\n';
  out << "name " << client_name(t) << '\n';
  out << "remotename " << t.host << '\n';
  out << "mtu " << t.mtu << '\n';
  out << "noauth\n";
  if (t.type == PPTP) {
    // Refusing the other methods leaves MS-CHAP v2, which also supplies the keys MPPE encryption
    // needs.
    if (t.windows_server) out << "refuse-pap\nrefuse-eap\nrefuse-chap\nrefuse-mschap\nrequire-mppe\n";
    out << "mppe-stateful\n+mppe-128\n+mppe-40\n";
  }
  out << "ip-up " << IP_UP_SCRIPT << '\n';
  // Makes pppd ask the peer for name servers and hand them to the ip-up script as DNS1 and DNS2.
  out << "usepeerdns\n";
  return out.str();
}

std::string manager::ip_up_script_text() {
  auto at = [](const char* unit) { return EscapeShellCharacters(zt::platform::unit_path(unit)); };
  // "$1", the interface name pppd passes, is added after the escaped path so that the shell still
  // expands it.
  const std::string resolv = at("/var/run") + "/$1.resolv";
  // The name servers are tested quoted: an unset one writes no line.
  return "#!/bin/sh\n"
         "echo 1 > " + at(IFEV_BASE) + ".$1\n"
         "echo \"\" > " + resolv + "\n"
         "if [ -n \"$DNS1\" ]; then echo \"nameserver $DNS1\" >> " + resolv + "; fi\n"
         "if [ -n \"$DNS2\" ]; then echo \"nameserver $DNS2\" >> " + resolv + "; fi\n"
         "sh " + at("/etc/ip-up") + "\n";
}

std::string manager::l2tpd_conf_text(const zlb::tcpip::address& bind, const tunnel_settings (&t)[TUNNELS]) {
  std::ostringstream out;
  out << "[global]\n";
  // Without a usable bind address the line is left out and l2tpd chooses for itself.
  if (bind.is_valid_and_nonzero()) out << "listen-addr=" << bind.get_address_str() << '\n';
  for (int n = 0; n < TUNNELS; ++n) {
    if (t[n].type != L2TP || !active(t[n]) || !safe_name(t[n].host)) continue;
    out << "[lac l2tp." << n << "]\n";
    out << "lns=" << t[n].host << '\n';
    out << "pppoptfile=" << option_file_name(n, L2TP) << '\n';
    out << "redial=yes\nredial timeout=30\nautodial=yes\n";
  }
  return out.str();
}

void manager::control(int command, char const* name) {
  if (name == nullptr) return;
  const bool all = std::strcmp(name, "ALL") == 0;
  bool any = false;
  {
    zlb::os::mutex_guard g(lock_);
    for (auto& t : tunnels_) {
      // Only valid tunnels respond, either to their own label or to "ALL". Commands 1 and 2
      // enable, 0 disables, and any other value just restarts. The enabled flag changes in memory
      // only, until finalise() writes it.
      if (!t->valid || (!all && t->label != name)) continue;
      if (command == 1 || command == 2) t->enabled = true;
      if (command == 0) t->enabled = false;
      t->restart_requested.store(true);
      any = true;
    }
  }
  if (any) request_full_check();
}

// 0 means no tunnel is valid and enabled, 1 that all such tunnels are up, 2 that at least one is
// down.
int manager::errored() {
  zlb::os::mutex_guard g(lock_);
  int result = 0;
  for (auto& t : tunnels_) {
    if (!t->valid || !t->enabled) continue;
    if (!t->up.load()) return 2;
    result = 1;
  }
  return result;
}

void manager::status_logging(std::ostream& out) {
  tunnel_settings t[TUNNELS];
  snapshot(t);
  for (int n = 0; n < TUNNELS; ++n) {
    if (!active(t[n])) continue;
    out << "STATUS: PPTP: " << t[n].label << ": state ";
    if (tunnels_[n]->up.load()) {
      std::string address;
      {
        // The address is read under the interface lock, which is released before anything is
        // printed. The record exists here, since up_states() sets up only for tunnels that have
        // one.
        zlb::os::mutex_guard g(arena_.interfaces.get_lock());
        address = records_[n]->current_address.get_address_str();
      }
      out << "up, IP " << address << ", uptime " << zlb::os::elapsed(tunnels_[n]->up_since.load());
    } else {
      out << "down";
    }
    out << std::endl;
  }
}

void manager::status_as_string(std::string& out, bool multiline) {
  tunnel_settings t[TUNNELS];
  snapshot(t);
  bool first = true;
  for (int n = 0; n < TUNNELS; ++n) {
    if (!active(t[n])) continue;
    const char* state = tunnels_[n]->up.load() ? "Up" : "Down";
    if (multiline) {
      out += t[n].label + ": " + state + "\n";
      continue;
    }
    // On one line, the prefix is written once, before the first active tunnel: "x" becomes "x,
    // PPTP: office:Up,home:Down". Without active tunnels the text is left unchanged.
    if (first) {
      if (!out.empty()) out += ", ";
      out += "PPTP: ";
    } else {
      out += ",";
    }
    first = false;
    out += t[n].label + ":" + state;
  }
}

}  // namespace zt::qnv::pptp_l2tp
