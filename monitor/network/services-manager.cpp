// The network services manager: flags, files and the supervision of the
// DHCP server, the DNS forwarder, the routing daemons and the dynamic-DNS
// client.
#include "monitor/network/services-manager.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/network/interface-dhcp.h"
#include "monitor/network/mac-address.h"
#include "monitor/service.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/buffers/lines.h"
#include "zlb/log/report.h"

namespace zt::qnv::services {

namespace {

// The routing daemons in the order they are handled; zebra runs whenever
// one of the others does.
constexpr const char* ROUTING_DAEMONS[] = {"zebra", "ripd", "bgpd", "ospfd"};

// The public dynamic-DNS services behind the provider index.
constexpr const char* DYNDNS_PROVIDERS[dyndns_data::PROVIDERS] = {
    "dyndns@dyndns.org", "default@freedns.afraid.org", "default@zoneedit.com", "default@no-ip.com"};

// The source line the client's assertion names, as the unit has always
// reported it.
constexpr unsigned INADYN_ASSERT_LINE = 1550;

// A command formatted into at most 64 characters.
std::string short_command(const char* format, const char* a, const char* b = "") {
  // Holds 63 characters and the terminator; a longer command is cut, not refused. A format with a
  // single %s leaves b unread, which snprintf() allows.
  char line[64];
  std::snprintf(line, sizeof line, format, a, b);
  return line;
}

std::string formatted(const char* format, const char* name) {
  char text[128];
  std::snprintf(text, sizeof text, format, name);
  return text;
}

// start_routing_daemon() hands the daemon this same path with -i; the two must agree, or a running
// daemon would not be found or stopped.
std::string pid_file(const char* name) { return formatted("/var/run/%s.pid", name); }

void remove_file(const char* path) { ::unlink(zt::platform::unit_path(path).c_str()); }

// A label as the substitutions spell it: upper case, blanks as '_'.
std::string label_key(const std::string& label) {
  // "Guest lan" becomes "GUEST_LAN". The cast matters for bytes above 127, which may be negative
  // as char and which toupper() does not accept.
  std::string key;
  for (char c : label) key += c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

bool word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

}  // namespace

// --- the process list -------------------------------------------------------------

int process_table::find(const char* command) { return check_process(command); }

void process_table::stop(const char* command, const char* prefix, bool verbose) {
  kill_process(command, true, prefix, verbose);
}

void process_table::signal(int pid, int number) {
  // For kill() a pid of 0 means the caller's own process group and -1 nearly every process, so
  // only a real pid passes.
  if (pid > 0) ::kill(pid, number);
}

// --- lifecycle ------------------------------------------------------------------------

manager::manager(arena& a)
    : arena_(a),
      runner_("SERVICES: "),
      lan_(a.interfaces.find_interface(interface::IFACE_LAN)),
      dhcpd_(a.store, a.branding),
      zebra_(a),
      dyndns_(a.store),
      vrrpd_(a, lan_) {}

manager::~manager() = default;

void manager::set_process_table(process_table* table) {
  // Null brings back the host's own table here, while the VRRP controller is given the pointer as
  // it came.
  programs_.store(table != nullptr ? table : &host_table_);
  vrrpd_.set_process_table(table);
}

void manager::update(bool parse) {
  {
    zlb::os::mutex_guard g(mutex_);
    dhcpd_.update(parse);
    zebra_.update();
    dyndns_.update();
  }
  // The VRRP controller is updated after mutex_ is released. The LAN is then looked up again and
  // passed on, so both work with the same interface.
  vrrpd_.update();
  lan_ = arena_.interfaces.find_interface(interface::IFACE_LAN);
  vrrpd_.set_lan(lan_);
}

void manager::finalise() {
  zlb::os::mutex_guard g(mutex_);
  dhcpd_.finalise();
  zebra_.finalise();
  dyndns_.finalise();
  vrrpd_.finalise();
}

void manager::import() { dhcpd_.leases.import(); }

void manager::start() {
  zlb::os::mutex_guard g(mutex_);
  zebra_.ospf_available = FileExists(OSPF_PROGRAM);
  // Without the OSPF program BGP is switched off too, and RIP falls back to the generated file,
  // because build_zebra_config() writes one whenever rip_operator_config is false. RIP itself
  // stays as set.
  if (!zebra_.ospf_available) {
    zebra_.ospf_enabled = false;
    zebra_.bgp_enabled = false;
    zebra_.rip_operator_config = false;
  }
}

// Apart from the VRRP check this only raises flags; check() takes them on its next pass and does
// the stopping and starting. The event bits matter only to the routing daemons, the other flags
// are raised whatever the event was.
void manager::interface_event(interface::data& iface, unsigned long events) {
  zlb::os::mutex_guard g(mutex_);
  if (iface.id == interface::IFACE_LAN) dhcpd_.lan_changed.store(true);
  // The VRRP controller decides at once on an event of its monitored
  // interface (its lock after this one).
  std::string monitored = vrrpd_.monitored_label();
  if (!monitored.empty() && iface.label == monitored) vrrpd_.Check();
  if (iface.if_class == interface::CLASS_LAN) dnsmasq_restart_.store(true);
  if (iface.if_class == interface::CLASS_WAN) dyndns_.restart_requested.store(true);
  if (events & interface::event_record::EVENT_STATE) zebra_.restart_requested.store(true);
}

// Each step copies what it needs under mutex_ and lets go before it stops or starts a program. The
// functions that write the files take the mutex for themselves.
void manager::check() {
  check_dns_forwarder();
  check_dhcp_server();
  check_routing_daemons();
  check_dyndns_client();
}

// --- DNS forwarder and DHCP server ------------------------------------------------------

void manager::check_dns_forwarder() {
  bool restart = false;
  {
    zlb::os::mutex_guard g(mutex_);
    // The flag is taken last: while the LAN link is down the && stops before the exchange, so the
    // request waits for the link.
    if (lan_ != nullptr && lan_->link_up.load() == 1 && dnsmasq_restart_.exchange(false)) restart = true;
  }
  if (restart) programs().stop(DNSMASQ_PROGRAM, nullptr, false);
  // This also brings back a forwarder that ended by itself. If a stopped one is still in the
  // process list, the start is left to the next check.
  if (programs().find(DNSMASQ_PROGRAM) == 0) runner_.run(std::string(DNSMASQ_PROGRAM) + " &");
}

void manager::check_dhcp_server() {
  if (lan_ == nullptr) return;
  bool stop = false, restart = false, clear = false, enabled = false;
  {
    zlb::os::mutex_guard g(mutex_);
    // With the link down the flags are not taken, so a restart or a clearing asked for meanwhile
    // is carried out once the link is up.
    if (lan_->link_up.load() == 0) {
      stop = true;
    } else {
      if (dhcpd_.lan_changed.exchange(false)) restart = true;
      if (dhcpd_.restart_requested.exchange(false)) {
        restart = true;
        // The clearing is taken only together with a restart request; set alone, it waits for one.
        if (dhcpd_.clear_leases.exchange(false)) clear = true;
      }
    }
    enabled = dhcpd_.enabled;
  }
  if (stop || restart || !enabled) {
    programs().stop(DHCPD_PROGRAM, nullptr, false);
    dhcpd_.running.store(false);
    // The leases go only after the stop, so that the old server does not write them back.
    if (clear) remove_file(DHCPD_LEASES_FILE);
  }
  if (stop || !enabled) return;
  // A running server is left alone, and running becomes true only here: the pass that starts the
  // server leaves the flag to the next check that finds it.
  if (programs().find(DHCPD_PROGRAM) != 0) {
    dhcpd_.running.store(true);
    return;
  }
  // With an unusable pool nothing is started, and each later check tries again.
  if (!build_dhcpd_config()) return;
  // dhcpd does not start without its lease database; touch creates a missing one and keeps the
  // contents of an existing one.
  runner_.run(short_command("touch %s", DHCPD_LEASES_FILE));
  runner_.run(short_command("%s %s &", DHCPD_PROGRAM, lan_->device.c_str()));
}

bool manager::build_dhcpd_config() {
  zlb::os::mutex_guard g(mutex_);
  // The validation must come before the writing, since it also corrects the lease times used
  // below.
  if (lan_ == nullptr || !dhcpd_.validate_config(*lan_)) return false;
  zt::platform::make_parent_dirs(DHCPD_CONFIG_FILE);
  FileWriter file("DHCPD", DHCPD_CONFIG_FILE, false, 0700);
  if (!file.Open(true)) return false;
  const unsigned long mask = lan_->current_netmask.get_host_address();
  const unsigned long address = lan_->current_address.get_host_address();
  // The mask to 32 bits is needed where unsigned long has 64: ~mask below then sets the upper half
  // as well.
  auto dotted = [](unsigned long host) { return zlb::tcpip::address(host & 0xFFFFFFFFUL, 0).get_address_str(); };
  // Minutes to seconds: 1440 gives 86400, and the largest time a page may set, 35791394, gives
  // 2147483640, just under the signed 32-bit limit.
  file.WriteFormatted("default-lease-time %d;\n", dhcpd_.default_lease * 60);
  file.WriteFormatted("max-lease-time %d;\n", dhcpd_.max_lease * 60);
  file.WriteFormatted("option subnet-mask %s;\n", dotted(mask).c_str());
  file.WriteFormatted("option broadcast-address %s;\n", dotted((address & mask) | ~mask).c_str());
  file.WriteFormatted("option routers %s;\n", dotted(address).c_str());
  // Clients are told to ask this unit itself, where the DNS forwarder runs.
  file.WriteFormatted("option domain-name-servers %s;\n", dotted(address).c_str());
  // The domain is an operator's text inside a quoted string of the file: only
  // a domain name goes in.
  std::string domain = arena_.owner.get_datastore().get_domain();
  if (!domain.empty() && interface::valid_domain_name(domain)) file.WriteFormatted("option domain-name \"%s\";\n", domain.c_str());
  file.WriteFormatted("subnet %s", dotted(address & mask).c_str());
  file.WriteFormatted(" netmask %s {\n\n", dotted(mask).c_str());
  file.WriteFormatted("range dynamic-bootp %s", dhcpd_.pool_start.get_address_str().c_str());
  file.WriteFormatted(" %s;\n}\n", dhcpd_.pool_end.get_address_str().c_str());
  {
    // The list's own lock is taken inside mutex_; code that needs both must keep this order.
    zlb::os::mutex_guard list(dhcpd_.leases.lock);
    for (int i = 0; dhcpd_static_lease* entry = dhcpd_.leases[i]; ++i) {
      if (!entry->in_use) continue;
      // Only an address that reads as one reaches the file, in canonical
      // form: the record may come from a store edited elsewhere.
      std::string mac = entry->mac;
      if (!validate_mac_address(mac)) continue;
      // The number is the entry's place in the list, so host names stay unique, with gaps where
      // entries are skipped: fixed0, fixed2.
      file.WriteFormatted("host fixed%d {\n", i);
      file.WriteFormatted("hardware ethernet %s;\n", mac.c_str());
      file.WriteFormatted("fixed-address %s;\n", entry->address.get_address_str().c_str());
      file.Write("}\n");
    }
  }
  // Errors are asked for before and after closing, so a write that fails only at the close also
  // counts.
  bool ok = !file.HasError();
  file.Close();
  // The lease database stays: the server is restarted with the leases it
  // handed out.
  return ok && !file.HasError();
}

// --- routing daemons ------------------------------------------------------------------

void manager::check_routing_daemons() {
  bool restart = false;
  bool wanted[4] = {};
  {
    zlb::os::mutex_guard g(mutex_);
    // One request serves all four daemons. The places in wanted follow ROUTING_DAEMONS, so a
    // change of order there has to be made here too.
    restart = zebra_.restart_requested.exchange(false);
    wanted[1] = zebra_.rip_enabled;
    wanted[2] = zebra_.bgp_enabled;
    wanted[3] = zebra_.ospf_enabled;
    wanted[0] = wanted[1] || wanted[2] || wanted[3];
  }
  for (int i = 0; i < 4; ++i) {
    const char* name = ROUTING_DAEMONS[i];
    std::string pid = pid_file(name);
    if (!wanted[i]) {
      kill_process_by_pid_file(pid.c_str(), true);
      continue;
    }
    std::string conf = std::string(name) + ".conf";
    // A daemon that is not running is started whether or not its file changed. A running one is
    // restarted only when a restart was asked for and the new file differs, so an interface event
    // without effect on the configuration does not interrupt it.
    if (check_process_by_pid_file(pid.c_str()) == 0) {
      build_zebra_config(conf.c_str());
      start_routing_daemon(name);
    } else if (restart && build_zebra_config(conf.c_str())) {
      start_routing_daemon(name);
    }
  }
}

void manager::start_routing_daemon(const char* name) {
  // The old process has to go first, as this is also the way a running daemon gets a changed file.
  kill_process_by_pid_file(pid_file(name).c_str(), true);
  // The daemons share this file; removing it keeps the messages of an earlier start from being
  // logged under this name.
  remove_file(ROUTING_ERRORS_FILE);
  char line[160];
  // The daemon reads the substituted copy in /tmp/config, not the file in /etc/config.
  std::snprintf(line, sizeof line, "/bin/%s -d -f /tmp/config/%s.conf -i /var/run/%s.pid 2> %s", name, name, name,
                ROUTING_ERRORS_FILE);
  runner_.run(line);
  log_errors(name, ROUTING_ERRORS_FILE);
}

bool manager::write_rip_config() {
  FileWriter file("RIP", "/etc/config/ripd.conf", false, 0700);
  if (!file.Open(true)) return false;
  unsigned version, classes;
  bool passive;
  {
    // The settings are copied so that mutex_ is free again before the registry's lock is taken;
    // the two are not held together here.
    zlb::os::mutex_guard g(mutex_);
    version = zebra_.rip_version;
    classes = zebra_.rip_classes;
    passive = zebra_.rip_passive;
  }
  auto& registry = arena_.interfaces;
  zlb::os::mutex_guard g(registry.get_lock());
  file.WriteLine("router rip");
  file.WriteFormattedLine(" version %d", static_cast<int>(version));
  for (int cls : interested_classes) {
    // One bit per class, at the class's own number: class 3 is wanted when the bit of value 8 is
    // set.
    if ((classes & (1u << cls)) == 0) continue;
    auto c = static_cast<interface::interface_class>(cls);
    for (int n = 0; interface::data* d = registry.get_class_member(c, n); ++n) {
      if (!d->in_routing) continue;
      bool up = d->link_up.load() != 0;
      bool static_address = d->configurable && d->mode == interface::MODE_STATIC;
      bool tunnel = cls == interface::CLASS_GRE && d->address.is_valid_and_nonzero();
      // A static interface or a GRE tunnel with an address is listed even while its link is down;
      // others have to be up.
      if (!up && !static_address && !tunnel) continue;
      file.WriteFormattedLine(" network %s", d->device.c_str());
      if (passive) file.WriteFormattedLine(" passive-interface %s", d->device.c_str());
      // Outside the LAN class the default route is held back, through the access list defined at
      // the end of the file.
      if (cls != interface::CLASS_LAN) file.WriteFormattedLine(" distribute-list nodefroute out %s", d->device.c_str());
    }
  }
  file.WriteLine(" redistribute kernel");
  file.WriteLine(" redistribute static");
  // A second pass, because an interface line ends the "router rip" section: all network and
  // redistribute lines have to stand before it. Here only interfaces with a link count.
  for (int cls : interested_classes) {
    if ((classes & (1u << cls)) == 0) continue;
    auto c = static_cast<interface::interface_class>(cls);
    for (int n = 0; interface::data* d = registry.get_class_member(c, n); ++n) {
      if (!d->in_routing || d->link_up.load() == 0) continue;
      file.WriteFormattedLine("interface %s", d->device.c_str());
      file.WriteLine(" no ip rip authentication mode");
    }
  }
  // The first matching entry decides, so the denial of exactly the default route must stand before
  // the permit for the rest.
  file.WriteLine("access-list nodefroute deny 0.0.0.0/0 exact-match");
  file.WriteLine("access-list nodefroute permit any");
  bool ok = !file.HasError();
  file.Close();
  return ok && !file.HasError();
}

bool manager::build_zebra_config(char const* conf_name) {
  if (std::string(conf_name) == "ripd.conf") {
    bool generated;
    {
      zlb::os::mutex_guard g(mutex_);
      generated = !zebra_.rip_operator_config;
    }
    // A failed write is only reported; the substitution below goes on with the file as it is.
    if (generated && !write_rip_config()) std::cout << "RIP: Error writing config file" << std::endl;
  }
  std::string copy = formatted("/tmp/config/%s", conf_name);
  std::string previous = copy + ".was";
  zt::platform::make_parent_dirs(copy);
  // Removed first, so that when there is no copy to rename, an older ".was" is not taken for the
  // previous state.
  remove_file(previous.c_str());
  ::rename(zt::platform::unit_path(copy).c_str(), zt::platform::unit_path(previous).c_str());
  run_substitutions(conf_name);
  // The result tells check_routing_daemons() whether a running daemon needs the new file.
  return !file_compare(previous.c_str(), copy.c_str());
}

void manager::run_substitutions(char const* name) {
  std::string target = formatted("/tmp/config/%s", name);
  zt::platform::make_parent_dirs(target);
  FileWriter out("ROUTING", target, false, 0700);
  if (!out.Open(true)) return;
  int fd = ::open(zt::platform::unit_path(formatted("/etc/config/%s", name)).c_str(), O_RDONLY | O_CLOEXEC);
  // Without a source file the copy gets no lines.
  if (fd < 0) {
    out.Close();
    return;
  }
  auto& registry = arena_.interfaces;
  auto device_of = [&registry](const std::string& word) {
    // Locked for one lookup at a time, so the registry is not held during the file's reads and
    // writes.
    zlb::os::mutex_guard g(registry.get_lock());
    for (auto& entry : registry.get_data())
      if (label_key(entry.second->label) == word) return entry.second->device;
    // An unknown word comes back in upper case and without its '$': "$foo" is written as "FOO".
    return word;
  };
  std::string buffer, line;
  char piece[256];
  bool at_eof = false;
  while (true) {
    if (!read_line_until_eof(at_eof, buffer, line)) {
      if (at_eof) break;
      ssize_t n = ::read(fd, piece, sizeof piece);
      if (n <= 0)
        at_eof = true;
      else
        buffer.append(piece, static_cast<std::size_t>(n));
      continue;
    }
    std::string result;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] != '$') {
        result += line[i++];
        continue;
      }
      std::size_t end = ++i;
      while (end < line.size() && word_character(line[end])) ++end;
      // A '$' with no word after it is dropped, so no '$' of the source reaches the copy.
      if (end > i) {
        std::string word;
        // Upper case as in label_key(), so "$guest_lan" finds the interface labelled "Guest lan".
        for (std::size_t k = i; k < end; ++k) word += static_cast<char>(std::toupper(static_cast<unsigned char>(line[k])));
        result += device_of(word);
      }
      i = end;
    }
    out.WriteLine(result.c_str());
  }
  ::close(fd);
  out.Close();
}

// --- dynamic DNS ----------------------------------------------------------------------

void manager::build_inadyn_cmdline(std::string& line) {
  // An empty line on return means the client must not be started; each early return below relies
  // on this.
  line.clear();
  // Held until the line is built, so the account and the provider belong to the same state of the
  // settings.
  zlb::os::mutex_guard g(mutex_);
  // Checked before the index is used on DYNDNS_PROVIDERS.
  if (dyndns_.provider >= dyndns_data::PROVIDERS) {
    zt::__zt_assert_failed("services-manager", INADYN_ASSERT_LINE, "build_inadyn_cmdline");
    return;
  }
  // The settings file holds one option per line, so a line break inside a value would begin an
  // option of its own.
  if (has_control_characters(dyndns_.user) || has_control_characters(dyndns_.password) ||
      has_control_characters(dyndns_.host)) {
    std::cout << "DYNDNS: a setting holds a control character, the client is not started" << std::endl;
    return;
  }
  // The account stays off the command line, which every process may read.
  FileWriter settings("DYNDNS", INADYN_SETTINGS_FILE, false, 0600);
  if (!settings.Open(true)) return;
  settings.WriteLine(("-u " + dyndns_.user).c_str());
  settings.WriteLine(("-p " + dyndns_.password).c_str());
  settings.WriteLine(("-a " + dyndns_.host).c_str());
  bool ok = !settings.HasError();
  settings.Close();
  // A settings file that was not written whole leaves the line empty, and the client is not
  // started with half an account.
  if (!ok || settings.HasError()) return;
  line = std::string(INADYN_PROGRAM) + " --syslog --period 3600 --system " + DYNDNS_PROVIDERS[dyndns_.provider] +
         " --input_file " + INADYN_SETTINGS_FILE + " &";
}

void manager::check_dyndns_client() {
  bool restart, enabled;
  {
    zlb::os::mutex_guard g(mutex_);
    restart = dyndns_.restart_requested.exchange(false);
    enabled = dyndns_.enabled;
  }
  // A restart only stops the client here; the next check finds it gone and starts it with the new
  // settings.
  if (restart || !enabled) {
    programs().stop(INADYN_PROGRAM, nullptr, false);
    return;
  }
  if (programs().find(INADYN_PROGRAM) != 0) return;
  std::string line;
  build_inadyn_cmdline(line);
  if (line.empty()) return;
  // Removed before the start, so the client does not go by what an earlier run left there.
  runner_.run(std::string("rm ") + INADYN_CACHE_FILE);
  runner_.run(line);
}

}  // namespace zt::qnv::services
